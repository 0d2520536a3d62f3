// The module's entry, and its log: lines go to the program that loaded it, under its threshold.
#include "media_module.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
const telvaro::media::MediaHost* g_host = nullptr;
}

namespace telvaro::log {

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

extern "C" __attribute__((visibility("default"))) const telvaro::media::MediaModule*
telvaro_media_module(const telvaro::media::MediaHost* host) {
    static const telvaro::media::MediaModule table = {
        start_media_session,           stop_media_session,
        media_session_running,         media_session_silent_ms,
        media_session_peer_sends_rtcp, media_session_foreign_packets,
    };
    g_host = host;
    return &table;
}
