// printf-style lines, over whichever Write the program or a loadable module has.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "telvaro/platform/log.h"

namespace telvaro::log {

void Format(Level level, Category category, const char* format, ...) {
    if (!Enabled(level)) return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    Write(level, category, text);
}

}  // namespace telvaro::log
