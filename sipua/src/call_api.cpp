// The eXosip_call_* interface.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "calls_internal.h"
#include "sipua/testing.h"

using namespace sipua;

namespace {

// The server transaction behind `tid` with its call and dialog, when it belongs to a call.
osip_transaction_t* CallTransaction(int tid, Call** call, CallDialog** dialog) {
    // Only server transactions of kind InInvite or InDialog qualify. On any other path *call and
    // *dialog are not written, so callers set them to nullptr first.
    osip_transaction_t* tr = FindTransaction(tid);
    TrContext* ctx = tr ? ContextOf(tr) : nullptr;
    if (ctx == nullptr || (ctx->kind != TrKind::InInvite && ctx->kind != TrKind::InDialog)) {
        return nullptr;
    }
    *call = FindCall(ctx->cid);
    *dialog = FindDialog(ctx->did);
    // When the call is gone the result is null, though *dialog has already been written. *dialog
    // may be null for a valid call, and callers check it themselves.
    return *call ? tr : nullptr;
}

}  // namespace

extern "C" {

int eXosip_call_build_initial_invite(osip_message_t** invite, const char* to, const char* from,
                                     const char* route, const char* subject) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    // Cleared first, so a caller that gets -1 from an early failure holds no stale pointer.
    if (invite) *invite = nullptr;
    if (BuildRequest(invite, "INVITE", to, from, route) != 0) return -1;
    osip_message_t* m = *invite;
    // The Contact is built from the From identity and the host of the request target.
    osip_message_set_contact(m, ContactFor(m->from, HostOfTarget(m)).c_str());
    if (subject && subject[0]) osip_message_set_header(m, "Subject", subject);
    osip_message_set_allow(m,
                           "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, MESSAGE, NOTIFY, "
                           "SUBSCRIBE, REFER, UPDATE, PRACK");
    return 0;
}

int eXosip_call_send_initial_invite(osip_message_t* invite) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    // The message is owned by this function from here on: on refusal it is freed, and otherwise it
    // is handed to SendClientRequest.
    if (gStack == nullptr || invite == nullptr || !MSG_IS_INVITE(invite)) {
        if (invite) osip_message_free(invite);
        return -1;
    }
    auto c = std::make_unique<Call>();
    // The id is read but not consumed; gNextCid advances only after a successful send, so a failed
    // send leaves the next id unused.
    c->cid = gNextCid;
    c->outgoing = true;
    // The kept copy is what CallDefaultAction clones when it resends with credentials or to a
    // redirect target. That function also swaps in the copy of each resent INVITE.
    osip_message_clone(invite, &c->invite);
    int tid = SendClientRequest(invite, Ctx(TrKind::Invite, c->cid, 0));
    if (tid <= 0) return -1;
    ++gNextCid;
    c->inviteTid = tid;
    gCalls.push_back(std::move(c));
    // Returns the call id, not the transaction id stored in inviteTid.
    return gCalls.back()->cid;
}

int eXosip_call_set_reference(int id, void* reference) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    Call* c = FindCall(id);
    if (c == nullptr) return -1;
    c->reference = reference;
    return 0;
}

int eXosip_call_build_answer(int tid, int status, osip_message_t** answer) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (answer) *answer = nullptr;
    Call* c = nullptr;
    CallDialog* d = nullptr;
    osip_transaction_t* tr = CallTransaction(tid, &c, &d);
    // Only 101 to 699 are accepted. 100 Trying is sent by the stack itself when the INVITE
    // arrives.
    if (tr == nullptr || answer == nullptr || tr->orig_request == nullptr || status < 101 ||
        status > 699) {
        return -1;
    }
    if (BuildResponse(tr->orig_request, status, answer) != 0) return -1;
    osip_message_t* r = *answer;
    // The To tag comes from the dialog made when the INVITE arrived, so every answer in the call
    // carries the same local tag.
    if (d) SetTag(r->to, d->d->local_tag);
    // Provisional and 2xx answers to an INVITE get the request's Record-Route copied in order (-1
    // appends), plus a Contact and an Allow list.
    if (MSG_IS_INVITE(tr->orig_request) && status < 300) {
        for (int i = 0; i < osip_list_size(&tr->orig_request->record_routes); ++i) {
            osip_record_route_t* rr = nullptr;
            osip_record_route_clone(static_cast<osip_record_route_t*>(
                                        osip_list_get(&tr->orig_request->record_routes, i)),
                                    &rr);
            if (rr) osip_list_add(&r->record_routes, rr, -1);
        }
        // If the From URI has no host, an empty host is passed to ContactFor.
        std::string host =
            tr->orig_request->from->url->host ? tr->orig_request->from->url->host : "";
        osip_message_set_contact(r, ContactFor(r->to, host).c_str());
        osip_message_set_allow(r,
                               "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, MESSAGE, NOTIFY, "
                               "SUBSCRIBE, REFER, UPDATE, PRACK");
    }
    return 0;
}

int eXosip_call_send_answer(int tid, int status, osip_message_t* answer) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    Call* c = nullptr;
    CallDialog* d = nullptr;
    osip_transaction_t* tr = CallTransaction(tid, &c, &d);
    TrContext* ctx = tr ? ContextOf(tr) : nullptr;
    // A transaction is open only while the stack has not already answered it (ctx->answered) and
    // osip still allows a response. INVITE transactions qualify before their final answer, and
    // non-INVITE ones in the trying or proceeding states.
    bool open =
        tr && !ctx->answered &&
        (tr->state == IST_PRE_PROCEEDING || tr->state == IST_PROCEEDING ||
         tr->state == NIST_PRE_TRYING || tr->state == NIST_TRYING || tr->state == NIST_PROCEEDING);
    if (!open) {
        // A supplied answer is consumed even when it is refused.
        if (answer) osip_message_free(answer);
        return -1;
    }
    if (answer == nullptr && eXosip_call_build_answer(tid, status, &answer) != 0) return -1;
    // A supplied answer's own status code overrides the status argument.
    status = answer->status_code;
    bool invite = MSG_IS_INVITE(tr->orig_request);
    // On a 2xx to an INVITE the dialog is confirmed, and waitingAck lets the stack retransmit the
    // 2xx. lastServerInviteTid is the id that the later EXOSIP_CALL_ACK event carries.
    if (invite && d && status >= 200 && status < 300) {
        // Recorded now, so the application can read its own answer right after sending it.
        std::string sdp = SdpBody(answer);
        if (!sdp.empty()) d->localSdp = sdp;
        osip_dialog_set_state(d->d, DIALOG_CONFIRMED);
        d->waitingAck = true;
        d->lastServerInviteTid = tr->transactionid;
        // Only the call's first INVITE marks the call answered; a 2xx to a re-INVITE leaves that
        // flag alone.
        if (tr->transactionid == c->inviteTid) c->answered = true;
    }
    SendServerResponse(tr, answer);
    // A final failure to the first INVITE of a call not yet answered closes it. The event is
    // queued before Release, and c is not touched afterwards.
    if (invite && status >= 300 && tr->transactionid == c->inviteTid && !c->answered) {
        // An incoming call declined by us ends here: closed, then released.
        PushEvent(CallEvent(EXOSIP_CALL_CLOSED, c, d, tr->orig_request, nullptr, tid));
        Release(c);
    }
    return 0;
}

int eXosip_call_build_ack(int did, osip_message_t** ack) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (ack) *ack = nullptr;
    Call* c = nullptr;
    CallDialog* d = FindDialog(did, &c);
    // The ACK takes its CSeq from the last INVITE stored on the dialog, so a dialog with no stored
    // INVITE cannot build one.
    if (d == nullptr || ack == nullptr || d->invite == nullptr) return -1;
    *ack = BuildAck(d, CSeqNumber(d->invite));
    return *ack ? 0 : -1;
}

int eXosip_call_send_ack(int did, osip_message_t* ack) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    CallDialog* d = FindDialog(did);
    if (d == nullptr) {
        // Ownership of the ACK passes in here, so it is freed when the dialog is unknown.
        if (ack) osip_message_free(ack);
        return -1;
    }
    if (ack == nullptr && eXosip_call_build_ack(did, &ack) != 0) return -1;
    std::string sdp = SdpBody(ack);
    // An ACK with a body records it as the local SDP, as in an offer made late in the ACK.
    if (!sdp.empty()) d->localSdp = sdp;
    int rc = SendStateless(ack);
    // The sent ACK is kept, replacing any earlier one. Repeated 2xx answers are met by resending
    // it statelessly.
    if (d->ack) osip_message_free(d->ack);
    d->ack = ack;
    return rc;
}

int eXosip_call_build_prack(int tid, osip_message_t** prack) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (prack) *prack = nullptr;
    osip_transaction_t* tr = FindTransaction(tid);
    TrContext* ctx = tr ? ContextOf(tr) : nullptr;
    Call* c = ctx ? FindCall(ctx->cid) : nullptr;
    osip_message_t* resp = tr ? tr->last_response : nullptr;
    // A PRACK applies only to a provisional answer from 101 to 199 that carries an RSeq header.
    if (c == nullptr || prack == nullptr || resp == nullptr || resp->status_code <= 100 ||
        resp->status_code >= 200) {
        return -1;
    }
    osip_header_t* rseq = nullptr;
    if (osip_message_header_get_byname(resp, "rseq", 0, &rseq) < 0 || !rseq || !rseq->hvalue) {
        return -1;
    }
    // The early dialog for this answer is the one OnInitialAnswer created or matched when the 1xx
    // arrived.
    CallDialog* d = MatchAsUac(c, resp);
    if (d == nullptr || BuildInDialog(d->d, "PRACK", prack) != 0) return -1;
    // RAck is "RSeq CSeq method": for an RSeq of 1 and an INVITE with CSeq 20 this gives "1 20
    // INVITE".
    std::string rack =
        std::string(rseq->hvalue) + " " + std::to_string(CSeqNumber(resp)) + " INVITE";
    osip_message_set_header(*prack, "RAck", rack.c_str());
    return 0;
}

int eXosip_call_send_prack(int tid, osip_message_t* prack) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    osip_transaction_t* tr = FindTransaction(tid);
    TrContext* ctx = tr ? ContextOf(tr) : nullptr;
    Call* c = ctx ? FindCall(ctx->cid) : nullptr;
    if (c == nullptr || prack == nullptr) {
        if (prack) osip_message_free(prack);
        return -1;
    }
    CallDialog* d = tr->last_response ? MatchAsUac(c, tr->last_response) : nullptr;
    // The PRACK is tied to the matching early dialog, or to dialog 0 when no dialog matches.
    return SendClientRequest(prack, Ctx(TrKind::OutDialog, c->cid, d ? d->did : 0)) > 0 ? 0 : -1;
}

int eXosip_call_build_request(int did, const char* method, osip_message_t** request) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (request) *request = nullptr;
    CallDialog* d = FindDialog(did);
    // ACK and CANCEL are refused; ACK has its own builder. Other requests need a confirmed dialog.
    if (d == nullptr || method == nullptr || request == nullptr || method[0] == '\0' ||
        !std::strcmp(method, "ACK") || !std::strcmp(method, "CANCEL") ||
        d->d->state != DIALOG_CONFIRMED) {
        return -1;
    }
    return BuildInDialog(d->d, method, request);
}

int eXosip_call_build_info(int did, osip_message_t** request) {
    return eXosip_call_build_request(did, "INFO", request);
}

int eXosip_call_build_notify(int did, int subscription_status, osip_message_t** request) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (eXosip_call_build_request(did, "NOTIFY", request) != 0) return -1;
    // Any status other than pending or active becomes "terminated".
    const char* state = subscription_status == EXOSIP_SUBCRSTATE_PENDING  ? "pending"
                        : subscription_status == EXOSIP_SUBCRSTATE_ACTIVE ? "active"
                                                                          : "terminated";
    osip_message_set_header(*request, "Subscription-State", state);
    // A NOTIFY inside a call reports a transfer; the application may name another package.
    osip_message_set_header(*request, "Event", "refer");
    return 0;
}

int eXosip_call_send_request(int did, osip_message_t* request) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    Call* c = nullptr;
    CallDialog* d = FindDialog(did, &c);
    if (d == nullptr || request == nullptr || request->sip_method == nullptr) {
        if (request) osip_message_free(request);
        return -1;
    }
    if (MSG_IS_INVITE(request)) {
        // Sending a re-INVITE with the dialog id makes OnInviteClientMessage route its answers to
        // OnReinviteAnswer, because ctx->did > 0.
        return SendClientRequest(request, Ctx(TrKind::Invite, c->cid, d->did)) > 0 ? 0 : -1;
    }
    if (MSG_IS_NOTIFY(request)) KeepLastHeader(request, "event");
    if (MSG_IS_BYE(request)) {
        // After a BYE the call is finished, and any pending 2xx retransmission for the dialog
        // stops.
        c->byeSent = true;
        c->finished = true;
        d->StopAnswer();
    }
    return SendClientRequest(request, Ctx(TrKind::OutDialog, c->cid, d->did)) > 0 ? 0 : -1;
}

int eXosip_call_terminate(int cid, int did) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    Call* c = FindCall(cid);
    // Once a BYE has been sent, further calls here fail.
    if (c == nullptr || c->byeSent) return -1;
    CallDialog* d = did > 0 ? FindDialog(did) : nullptr;
    // With no usable did, the first confirmed dialog of the call is used.
    if (d == nullptr || d->d->state != DIALOG_CONFIRMED) d = FirstConfirmed(c);
    if (d != nullptr && (c->answered || d->d->state == DIALOG_CONFIRMED)) {
        if (d->waitingAck && !c->outgoing) {
            // RFC 3261 15: wait for the ACK is optional for UDP here; the peer gets the BYE
            // right away and the 2xx retransmissions stop.
            d->waitingAck = false;
        }
        return SendBye(c, d);
    }
    // An outgoing call not yet answered is cancelled. CANCEL waits for a provisional answer, and
    // OnInitialAnswer sends it on the first 1xx when cancelPending is set.
    if (c->outgoing) {
        // A finished outgoing call, such as one that ended in a final failure, cannot be
        // cancelled.
        if (c->finished) return -1;
        if (c->provisional) {
            SendCancel(c);
        } else {
            c->cancelPending = true;  // sent as soon as a provisional answer arrives
        }
        return 0;
    }
    // An incoming call not yet answered is declined with 603. eXosip_call_send_answer then closes
    // and releases it.
    return eXosip_call_send_answer(c->inviteTid, 603, nullptr);
}

}  // extern "C"
