// The streams module's entry.
#include "media_module.h"

// The loader calls this once under call_once: the module then logs into the program's log host and
// hands back its one static table of stream functions.
extern "C" __attribute__((visibility("default"))) const telvaro::media::MediaModule*
telvaro_media_module(const telvaro::media::MediaHost* host) {
    static const telvaro::media::MediaModule table = {
        start_media_session,           stop_media_session,
        media_session_running,         media_session_silent_ms,
        media_session_peer_sends_rtcp, media_session_foreign_packets,
    };
    telvaro::log::UseHost(host);
    return &table;
}
