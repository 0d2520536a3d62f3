// The log of a loadable module: it has none of its own, so its lines go to the loading program's.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "telvaro/platform/log.h"

namespace telvaro::log {

namespace {
const Host* g_host = nullptr;
}

void UseHost(const Host* host) {
    g_host = host;
}

bool Enabled(Level level) {
    return g_host != nullptr && g_host->enabled(level);
}

void Write(Level level, Category category, std::string_view text) {
    if (Enabled(level)) g_host->write(level, category, text.data(), text.size());
}

void Format(Level level, Category category, const char* format, ...) {
    if (!Enabled(level)) return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
        g_host->write(level, category, text.data(), text.size());
    }
    va_end(again);
}

}  // namespace telvaro::log
