// The streams' entry points for the program: oRTP and the libraries it needs are loaded with the
// first stream, so an idle phone does not carry them.
#include <dlfcn.h>

#include <mutex>

#include "media_module.h"
#include "telvaro/platform/modules.h"

namespace {

using telvaro::media::MediaModule;

const MediaModule* Module() {
    static const MediaModule* module = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        void* handle = telvaro::modules::Open(telvaro::media::kMediaModule);
        auto entry = handle != nullptr ? reinterpret_cast<telvaro::media::MediaModuleEntry>(
                                             dlsym(handle, telvaro::media::kMediaModuleEntry))
                                       : nullptr;
        if (entry != nullptr) {
            module = entry(telvaro::log::ProgramHost());
            return;
        }
        const char* why = dlerror();
        telvaro::log::Format(telvaro::log::Level::Error, telvaro::log::Category::Media,
                             "media module not found: %s",
                             why != nullptr ? why : telvaro::media::kMediaModule);
    });
    return module;
}

}  // namespace

int start_media_session(media_session** session, const media_params& params,
                        uint16_t local_rtp_port) {
    if (session == nullptr) return -1;
    const MediaModule* m = Module();
    // A stream already there came from the module, so it is loaded whenever one exists.
    if (m == nullptr) return -1;
    return m->start(session, params, local_rtp_port);
}

void prepare_media_sessions() {
    (void)Module();
}

void stop_media_session(media_session** session) {
    if (session == nullptr || *session == nullptr) return;
    Module()->stop(session);
}

bool media_session_running(const media_session* session) {
    return session != nullptr && Module()->running(session);
}

std::int64_t media_session_silent_ms(const media_session* session) {
    return session != nullptr ? Module()->silent_ms(session) : 0;
}

bool media_session_peer_sends_rtcp(const media_session* session) {
    return session != nullptr && Module()->peer_sends_rtcp(session);
}

std::uint64_t media_session_foreign_packets(const media_session* session) {
    return session != nullptr ? Module()->foreign_packets(session) : 0;
}
