/*
 * Places, answers, ends, holds and resumes calls on the shared line table through the eXosip
 * stack. Every stack call runs under a StackLock. place_call first takes a line the main window
 * set to dialling, then builds and sends the INVITE, and ties the stack's call id to that line
 * only once the stack has accepted it. Hold and resume both send a re-INVITE in the existing
 * dialog and differ only in the SDP offer and the line state recorded afterwards. answer_call
 * answers the INVITE's offer, or puts our own offer in the 200 when the INVITE had none.
 */
#include <optional>
#include <string>

#include "stack_util.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/engine/sip/sdp.h"

using namespace engine_sip;

namespace {

// The line that the main window set up for dialling, claimed when it was not yet.
call* dialling_line() {
    for (int i = 0; i < CALL_LINES; ++i) {
        call& c = call_table[i];
        // Lines already tied to a stack call id are in progress, so only dialling lines without
        // one are candidates.
        if (c.line_state != LINE_CALLING || c.cid > 0) continue;
        // A line with no event yet is unclaimed: claiming it marks it in use so the next dial
        // skips it. If the claim fails, the scan moves on to the next line.
        if (c.last_event == 0 && claim_outgoing_line(i) != 0) continue;
        return &c;
    }
    return nullptr;
}

int in_dialog_offer(int cid, bool hold) {
    // A cid of zero or less never names a sent call, so it is refused before the table is
    // searched.
    call* rec = cid > 0 ? find_call_by_cid(cid) : nullptr;
    if (rec == nullptr) return -1;
    osip_message_t* request = nullptr;
    {
        StackLock lock;
        if (eXosip_call_build_request(rec->did, "INVITE", &request) != 0 || request == nullptr)
            return -1;
    }
    osip_message_set_supported(request, "100rel");
    const std::string address = local_address_toward(request);
    // The version is raised before the body is built so that the offer carries the new version. It
    // is lowered again if no request can be built, which keeps the next attempt from skipping a
    // number.
    ++rec->sdp_version;
    std::string body = hold ? sdp_hold_offer(*rec, address) : sdp_resume_offer(*rec, address);
    if (body.empty() || attach_body(request, body, "application/sdp") != 0) {
        --rec->sdp_version;
        // The request was never handed to the stack, so it is freed here; after
        // eXosip_call_send_request it is not freed by this code.
        osip_message_free(request);
        return -1;
    }
    int rc;
    {
        StackLock lock;
        rc = eXosip_call_send_request(rec->did, request);
    }
    rec->hold_mark = hold ? HOLD_BY_US : HOLD_NONE;
    rec->line_state = hold ? LINE_HOLDED : LINE_ACTIVE;
    return rc;
}

// An INVITE without an offer gets ours in the 200; the peer answers in its ACK. 0 or -1 (also
// when the INVITE had an offer that could not be answered).
int offer_in_answer(call* rec, osip_message_t* answer) {
    // A remote SDP means the INVITE did carry an offer, which the caller already failed to answer,
    // so we must not send a second offer.
    if (sdp_message_t* offer = eXosip_get_remote_sdp(rec->did)) {
        sdp_message_free(offer);
        return -1;
    }
    const int session_id = new_sdp_session_id();
    // The address in our offer is the one that faces the host in the topmost Via, which is the
    // peer we answer.
    auto* via = static_cast<osip_via_t*>(osip_list_get(&answer->vias, 0));
    const std::string body = sdp_initial_offer(
        session_id, local_address_toward_host(via != nullptr ? via->host : nullptr),
        local_rtp_port_text);
    if (body.empty() || attach_body(answer, body, "application/sdp") != 0) return -1;
    rec->sdp_session_id = session_id;
    // The version starts one past the session id, so for a session id of 5000 the first offer is
    // version 5001.
    rec->sdp_version = session_id + 1;
    return 0;
}

}  // namespace

int place_call(const char* callee, const char* subject, const char* port_text, void* reference,
               const char* domain) {
    if (domain == nullptr || *domain == '\0' || callee == nullptr || port_text == nullptr ||
        has_control(callee) || has_control(subject))
        return -1;
    // A registered account for the requested domain is preferred; without one the call falls back
    // to the first registered account of any domain.
    int id = sip_account_find_by_domain(domain, SIP_ACCOUNT_BY_ID, nullptr, true);
    if (id < 0) id = sip_account_first_registered();
    std::optional<sip_account> account = sip_account_find(id, SIP_ACCOUNT_BY_ID);
    if (!account) return -1;
    // For callee "100" on an account with domain "d" this gives "sip:100@d"; the length is checked
    // before clrspace runs on it.
    std::string to = "sip:" + std::string(callee) + "@" + account->domain;
    if (to.size() > kUrlMax) return -1;
    std::string from = account->identity;
    std::string subj = subject != nullptr ? subject : "";
    clrspace(to);
    clrspace(subj);
    clrspace(from);
    if (check_sip_url(from.c_str()) != 0 || check_sip_url(to.c_str()) != 0) return -1;
    // The line is claimed only after every input has been checked.
    call* line = dialling_line();
    if (line == nullptr) return -1;

    osip_message_t* invite = nullptr;
    {
        StackLock lock;
        if (eXosip_call_build_initial_invite(&invite, to.c_str(), from.c_str(), "", subj.c_str()) !=
                0 ||
            invite == nullptr)
            return -1;
    }
    osip_message_set_supported(invite, "100rel");
    const int session_id = new_sdp_session_id();
    std::string body = sdp_initial_offer(session_id, local_address_toward(invite), port_text);
    if (body.empty() || attach_body(invite, body, "application/sdp") != 0) {
        osip_message_free(invite);
        return -1;
    }
    // Each provider's Service-Route goes only into its own account's calls.
    if (!account->service_route.empty()) add_route(invite, account->service_route);
    int cid;
    {
        StackLock lock;
        cid = eXosip_call_send_initial_invite(invite);
        // The reference is set under the same lock as the send, so stack events for the new cid
        // can already find it.
        if (cid > 0) eXosip_call_set_reference(cid, reference);
    }
    // Tied now, so that hanging up before any answer finds the call and cancels it.
    if (cid > 0) line->cid = cid;
    return cid;
}

int answer_call(int line) {
    // Line -1 means whichever call is ringing first in the table.
    call* rec = line == -1 ? find_call(FIND_CALL_RINGING, 0) : find_call(FIND_CALL_BY_LINE, line);
    if (rec == nullptr) return -1;
    StackLock lock;
    osip_message_t* answer = nullptr;
    int code = 200;
    // If no 200 can be built, a bare 400 is sent instead.
    if (eXosip_call_build_answer(rec->tid, 200, &answer) != 0 || answer == nullptr) {
        code = 400;
        answer = nullptr;
    } else if (build_sdp_answer(rec, answer) != 0 && offer_in_answer(rec, answer) != 0) {
        osip_message_free(answer);
        answer = nullptr;
        code = 488;
    }
    eXosip_call_send_answer(rec->tid, code, answer);
    // 0 only says an answer was sent, not that the call was accepted.
    return 0;
}

int hangup_call(int cid) {
    call* rec = find_call_by_cid(cid);
    if (rec == nullptr) return -1;
    // A claimed line whose INVITE has not gone out has nothing to end in the stack.
    if (rec->cid <= 0) return reset_call_media(rec);
    // Queued DTMF digits for the dialog are dropped before it ends, so none are sent into a dialog
    // being torn down.
    dtmf_drop_dialog(rec->did);
    StackLock lock;
    // Without a dialog id 0 is passed, which ends a call that has not been answered yet. Media is
    // reset only when the stack accepted the termination.
    if (eXosip_call_terminate(rec->cid, rec->did > 0 ? rec->did : 0) == 0) reset_call_media(rec);
    return 0;
}

int hold_call(int cid) {
    return in_dialog_offer(cid, true);
}

int resume_call(int cid) {
    return in_dialog_offer(cid, false);
}
