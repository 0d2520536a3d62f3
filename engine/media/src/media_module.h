// Between the media streams' module (oRTP and what it brings, loaded by the first call) and the
// program that loads it. Both sides are built together: the table is not a stable interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "telvaro/engine/media/media_session.h"
#include "telvaro/platform/log.h"

namespace telvaro::media {

// The program's log, which the module writes to.
using MediaHost = log::Host;

// The module's streams, as media_session.h describes them.
struct MediaModule {
    int (*start)(media_session** session, const media_params& params, uint16_t local_rtp_port);
    void (*stop)(media_session** session);
    bool (*running)(const media_session* session);
    std::int64_t (*silent_ms)(const media_session* session);
    bool (*peer_sends_rtcp)(const media_session* session);
    std::uint64_t (*foreign_packets)(const media_session* session);
};

constexpr char kMediaModule[] = "telvaro-media.so";
constexpr char kMediaModuleEntry[] = "telvaro_media_module";
using MediaModuleEntry = const MediaModule* (*)(const MediaHost* host);

}  // namespace telvaro::media
