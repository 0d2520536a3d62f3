// SDP of calls and messages, parsed with osip2's SDP parser.
#include <cstring>

#include "internal.h"

using namespace sipua;

namespace {

sdp_message_t* Parse(const std::string& text) {
    if (text.empty()) return nullptr;
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) return nullptr;
    if (sdp_message_parse(sdp, text.c_str()) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

}  // namespace

extern "C" {

sdp_message_t* eXosip_get_sdp_info(osip_message_t* message) {
    return Parse(SdpBody(message));
}

sdp_message_t* eXosip_get_remote_sdp(int did) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    return Parse(CallSdp(did, false));
}

sdp_message_t* eXosip_get_local_sdp(int did) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    return Parse(CallSdp(did, true));
}

sdp_media_t* eXosip_get_audio_media(sdp_message_t* sdp) {
    if (sdp == nullptr) return nullptr;
    for (int i = 0; i < osip_list_size(&sdp->m_medias); ++i) {
        auto* m = static_cast<sdp_media_t*>(osip_list_get(&sdp->m_medias, i));
        if (m && m->m_media && osip_strcasecmp(m->m_media, "audio") == 0) return m;
    }
    return nullptr;
}

sdp_connection_t* eXosip_get_audio_connection(sdp_message_t* sdp) {
    sdp_media_t* audio = eXosip_get_audio_media(sdp);
    if (audio == nullptr) return nullptr;
    auto* c = static_cast<sdp_connection_t*>(osip_list_get(&audio->c_connections, 0));
    return c ? c : sdp->c_connection;
}

}  // extern "C"
