/*
 * Builds the SDP answer for an incoming INVITE or a re-INVITE and attaches it as application/sdp.
 * The first answer starts a new session id and stores it, with version id plus one, on the call
 * record. Re-INVITE answers reuse those stored values, so the origin line stays the same across
 * the dialog.
 */
#include <sys/socket.h>

#include <string>

#include "telvaro/engine/sip/sdp.h"

#include "stack_util.h"

namespace {

int attach(osip_message_t* message, const std::string& body) {
    if (osip_message_set_body(message, body.data(), body.size()) != 0) return -1;
    return osip_message_set_content_type(message, "application/sdp") == 0 ? 0 : -1;
}

}  // namespace

int build_sdp_answer(call* rec, osip_message_t* answer) {
    if (rec == nullptr || answer == nullptr) return -1;
    sdp_message_t* offer = eXosip_get_remote_sdp(rec->did);
    if (offer == nullptr) return -1;
    // With session id 4000 the answer carries version 4001. The stack's offer is freed whether or
    // not the text could be built.
    const int session_id = new_sdp_session_id();
    rec->sdp_session_id = session_id;
    rec->sdp_version = session_id + 1;
    std::string body;
    int rc = sdp_answer_text(*rec, offer, engine_sip::local_address_toward_host(rec->remote_rtp_ip),
                             session_id, session_id + 1, body);
    sdp_message_free(offer);
    if (rc != 0) return -1;
    return attach(answer, body);
}

int build_sdp_reinvite_answer(call* rec, sdp_message_t* peer, osip_message_t* message) {
    if (rec == nullptr || peer == nullptr || message == nullptr) return -1;
    std::string body;
    if (sdp_answer_text(*rec, peer, engine_sip::local_address_toward_host(rec->remote_rtp_ip),
                        rec->sdp_session_id, rec->sdp_version, body) != 0)
        return -1;
    return attach(message, body);
}
