// Prints what NAppHelp finds from where this program is installed.
#include <cstdio>

#include "telvaro/prefs/NAppHelp.h"

int main() {
    std::printf("%s\n", qPrintable(NAppHelp::GetMySystemPath()));
    return 0;
}
