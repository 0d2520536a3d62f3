// SDP of calls and messages, parsed with osip2's SDP parser.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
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

sdp_connection_t* ConnectionOf(sdp_message_t* sdp, sdp_media_t* m) {
    auto* c = static_cast<sdp_connection_t*>(osip_list_get(&m->c_connections, 0));
    return c ? c : sdp->c_connection;
}

// A stream we can carry: plain RTP (no secure or feedback profile) on a port whose RTCP port
// exists, toward an IPv4 address.
bool Carries(sdp_message_t* sdp, sdp_media_t* m) {
    if (m->m_proto == nullptr || osip_strcasecmp(m->m_proto, "RTP/AVP") != 0) return false;
    const char* port = m->m_port;
    if (port == nullptr || *port == '\0' || std::strlen(port) > 5) return false;
    for (const char* p = port; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    const int n = std::atoi(port);
    if (n < 1 || n > 65534) return false;
    sdp_connection_t* c = ConnectionOf(sdp, m);
    if (c == nullptr || c->c_addr == nullptr || c->c_nettype == nullptr ||
        c->c_addrtype == nullptr || osip_strcasecmp(c->c_nettype, "IN") != 0 ||
        osip_strcasecmp(c->c_addrtype, "IP4") != 0)
        return false;
    in_addr addr{};
    if (inet_pton(AF_INET, c->c_addr, &addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(c->c_addr, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    freeaddrinfo(res);
    return true;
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
        if (m && m->m_media && osip_strcasecmp(m->m_media, "audio") == 0 && Carries(sdp, m))
            return m;
    }
    return nullptr;
}

sdp_connection_t* eXosip_get_audio_connection(sdp_message_t* sdp) {
    sdp_media_t* audio = eXosip_get_audio_media(sdp);
    return audio ? ConnectionOf(sdp, audio) : nullptr;
}

}  // extern "C"
