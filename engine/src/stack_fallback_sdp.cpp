// Built only while the SIP stack lacks its SDP helpers: the same readings over osip2's parser.
#include <eXosip2/eXosip.h>

extern "C" {
// The result is newly allocated and belongs to the caller, who must release it with
// sdp_message_free. It is null when there is no message or the content type is not application/sdp
// (compared case-insensitively). It is also null when there is no first body or parsing fails. A
// partly parsed structure is freed before null is returned.
sdp_message_t* eXosip_get_sdp_info(osip_message_t* message) {
    if (message == nullptr) return nullptr;
    osip_content_type_t* type = osip_message_get_content_type(message);
    if (type == nullptr || type->type == nullptr || type->subtype == nullptr ||
        osip_strcasecmp(type->type, "application") != 0 ||
        osip_strcasecmp(type->subtype, "sdp") != 0)
        return nullptr;
    osip_body_t* body = nullptr;
    // Only body 0 is read; any later bodies are not looked at.
    if (osip_message_get_body(message, 0, &body) < 0 || body == nullptr || body->body == nullptr)
        return nullptr;
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) return nullptr;
    if (sdp_message_parse(sdp, body->body) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

// Returns the first m= entry whose media is "audio", in any letter case. The pointer belongs to
// the sdp and must not be freed on its own.
sdp_media_t* eXosip_get_audio_media(sdp_message_t* sdp) {
    if (sdp == nullptr) return nullptr;
    for (int i = 0; i < osip_list_size(&sdp->m_medias); ++i) {
        auto* m = static_cast<sdp_media_t*>(osip_list_get(&sdp->m_medias, i));
        if (m != nullptr && m->m_media != nullptr && osip_strcasecmp(m->m_media, "audio") == 0)
            return m;
    }
    return nullptr;
}

// The audio media's first c= line wins, else the session-level c= line. That line may itself be
// null, as the whole result is for a null sdp.
sdp_connection_t* eXosip_get_audio_connection(sdp_message_t* sdp) {
    sdp_media_t* audio = eXosip_get_audio_media(sdp);
    if (audio != nullptr && osip_list_size(&audio->c_connections) > 0)
        return static_cast<sdp_connection_t*>(osip_list_get(&audio->c_connections, 0));
    return sdp != nullptr ? sdp->c_connection : nullptr;
}
}
