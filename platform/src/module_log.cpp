// The log of a loadable module: it has none of its own, so its lines go to the loading program's.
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

}  // namespace telvaro::log
