// telvaro: the desktop softphone.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.h"

namespace {

// True only when the variable exists and is non-empty; an empty value counts as unset.
bool Set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

int main(int argc, char** argv) {
    // Help and version are handled before the display check and before QApplication exists, so
    // both work without a display. The first of them in argv wins.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(
                "usage: telvaro [--dial NUMBER | sip:USER@HOST | tel:NUMBER] [--crash-report]\n"
                "       telvaro --version | --help\n"
                "Starts the softphone, or shows the window of the one already running;\n"
                "a number or a sip:/tel: link is dialled by the running one.\n"
                "--crash-report shows the last crash report of the crash log, to be mailed.\n"
                "--version prints the version; --help this text.\n",
                stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("telvaro " TELVARO_VERSION "\n", stdout);
            return 0;
        }
    }
    // Any one of the three variables lets startup continue; QT_QPA_PLATFORM lets a non-window
    // platform plugin run without a display variable.
    if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
        std::fputs(
            "telvaro: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are "
            "unset); the engine alone runs as telvaro-engine\n",
            stderr);
        return 1;
    }
    // Application name, version, organization and desktop file are set before Run builds anything
    // that may read them.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Telvaro"));
    QApplication::setApplicationVersion(QStringLiteral(TELVARO_VERSION));
    QApplication::setOrganizationName(QStringLiteral("Dravik"));
    QApplication::setDesktopFileName(QStringLiteral("telvaro"));
    return telvaro::app::Run(QApplication::arguments());
}
