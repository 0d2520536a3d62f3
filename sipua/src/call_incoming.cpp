// Incoming calls and CANCEL, requests that name a dialog, and the INVITE server transactions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "calls_internal.h"
#include "sipua/testing.h"

namespace sipua {

void OnInviteServerMessage(int type, osip_transaction_t* tr, osip_message_t* msg) {
    TrContext* ctx = ContextOf(tr);
    if (ctx == nullptr) return;
    Call* c = FindCall(ctx->cid);
    if (c == nullptr) return;
    CallDialog* d = FindDialog(ctx->did);
    if (type == OSIP_IST_INVITE_RECEIVED) {
        // The call's first INVITE is the one whose transaction id is inviteTid; any other INVITE
        // is a re-INVITE.
        bool reinvite = tr->transactionid != c->inviteTid;
        if (d) {
            std::string sdp = SdpBody(msg);
            // A re-INVITE with no body keeps the old remote SDP. The first INVITE always sets it,
            // even to empty.
            if (!sdp.empty() || !reinvite) d->remoteSdp = sdp;
            d->lastServerInviteTid = tr->transactionid;
        }
        PushEvent(CallEvent(reinvite ? EXOSIP_CALL_REINVITE : EXOSIP_CALL_INVITE, c, d, msg,
                            nullptr, tr->transactionid));
    } else if (type == OSIP_IST_STATUS_2XX_SENT && d && msg && d->waitingAck) {
        d->StopAnswer();
        if (osip_message_clone(msg, &d->answer) == 0) {
            // Resending starts at 500 ms and stops 32 s after the send (64 × 500 ms).
            d->answerIntervalMs = 500;  // T1, doubling up to T2
            d->answerNextMs = SteadyMs() + d->answerIntervalMs;
            d->answerStopMs = SteadyMs() + 64 * 500;
        }
    }
}

namespace {

// A CANCEL: 200 to it, 487 to the INVITE it names when that is still unanswered.
void HandleCancel(osip_event_t* evt) {
    osip_message_t* cancel = evt->sip;
    // The CANCEL is matched to the INVITE server transaction that has the same top Via branch and
    // the same Call-ID.
    auto* via = static_cast<osip_via_t*>(osip_list_get(&cancel->vias, 0));
    osip_generic_param_t* branch = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
    osip_transaction_t* invite = nullptr;
    osip_list_t* ist = &gStack->osip->osip_ist_transactions;
    for (int i = 0; i < osip_list_size(ist) && branch && branch->gvalue; ++i) {
        auto* tr = static_cast<osip_transaction_t*>(osip_list_get(ist, i));
        osip_generic_param_t* b = nullptr;
        if (tr->topvia &&
            osip_via_param_get_byname(tr->topvia, const_cast<char*>("branch"), &b) == 0 && b &&
            b->gvalue && std::strcmp(b->gvalue, branch->gvalue) == 0 && tr->callid &&
            tr->callid->number && cancel->call_id->number &&
            std::strcmp(tr->callid->number, cancel->call_id->number) == 0) {
            invite = tr;
            break;
        }
    }
    osip_transaction_t* nist = nullptr;
    // The CANCEL gets its own non-INVITE server transaction; if that cannot be made, the request
    // is dropped.
    if (osip_transaction_init(&nist, NIST, gStack->osip, cancel) != 0) {
        osip_event_free(evt);
        return;
    }
    auto* nctx = new TrContext{TrKind::InDialog};
    // Marked answered, so eXosip_call_send_answer refuses this transaction.
    nctx->answered = true;
    osip_transaction_set_your_instance(nist, nctx);
    osip_transaction_add_event(nist, evt);
    osip_message_t* answer = nullptr;
    // The answer is 200 whenever a matching INVITE exists, even one already answered, and 481
    // otherwise.
    if (BuildResponse(cancel, invite ? 200 : 481, &answer) == 0) SendServerResponse(nist, answer);
    osip_nist_execute(gStack->osip);  // the CANCEL's own answer goes out before the 487
    // An INVITE that already has its final answer gets no 487.
    if (invite == nullptr || invite->state == IST_COMPLETED || invite->state == IST_CONFIRMED ||
        invite->state == IST_TERMINATED) {
        return;
    }
    TrContext* ictx = ContextOf(invite);
    Call* c = ictx ? FindCall(ictx->cid) : nullptr;
    osip_message_t* terminated = nullptr;
    if (BuildResponse(invite->orig_request, 487, &terminated) == 0) {
        // The call's saved local tag keeps the 487 in the dialog that was made when the call
        // arrived.
        if (c && !c->localTag.empty()) SetTag(terminated->to, c->localTag.c_str());
        SendServerResponse(invite, terminated);
    }
    // Only the first INVITE of a call not yet answered ends the call. A re-INVITE cancelled here
    // gets the 487 but leaves the call alive.
    if (c && invite->transactionid == c->inviteTid && !c->answered) {
        CallDialog* d = FindDialog(ictx->did);
        PushEvent(CallEvent(EXOSIP_CALL_CANCELLED, c, d, invite->orig_request, nullptr,
                            invite->transactionid));
        PushEvent(CallEvent(EXOSIP_CALL_CLOSED, c, d, invite->orig_request, nullptr,
                            invite->transactionid));
        Release(c);
    }
}

// Takes ownership of evt and ctx. On failure evt is freed and ctx dies with its unique_ptr; on
// success ctx belongs to the transaction.
osip_transaction_t* NewServerTransaction(osip_event_t* evt, osip_fsm_type_t type,
                                         std::unique_ptr<TrContext> ctx) {
    osip_transaction_t* tr = nullptr;
    if (osip_transaction_init(&tr, type, gStack->osip, evt->sip) != 0) {
        osip_event_free(evt);
        return nullptr;
    }
    ctx->createdMs = NowMs();
    osip_transaction_set_your_instance(tr, ctx.release());
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    return tr;
}

void SendTrying(osip_transaction_t* tr, const osip_message_t* invite) {
    osip_message_t* trying = nullptr;
    if (BuildResponse(invite, 100, &trying) == 0) SendServerResponse(tr, trying);
}

// The key is Call-ID, From tag and CSeq joined by "|", for example "abc|t1|1".
std::string InviteKey(const osip_message_t* invite) {
    return std::string(invite->call_id->number) + "|" + TagOf(invite->from) + "|" +
           std::to_string(CSeqNumber(invite));
}

// Returns an empty string when the top Via or its branch is missing.
std::string BranchOf(const osip_message_t* m) {
    auto* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
    osip_generic_param_t* b = nullptr;
    if (via == nullptr || osip_via_param_get_byname(via, const_cast<char*>("branch"), &b) != 0 ||
        b == nullptr || b->gvalue == nullptr)
        return {};
    return b->gvalue;
}

// An INVITE of a call we already have. Its transaction ended with our 2xx, so a retransmission
// lands here: it gets that 2xx again while the ACK is awaited, and is dropped otherwise. The same
// request by another path (another branch) is merged (RFC 3261 8.2.2.2): 482.
bool RepeatedInvite(osip_event_t* evt) {
    const std::string key = InviteKey(evt->sip);
    for (auto& c : gCalls) {
        // Only incoming calls are compared.
        if (c->outgoing || c->inviteKey != key) continue;
        // With the same branch it is a retransmission: dialogs still waiting for an ACK resend
        // their stored 2xx, and the request is otherwise dropped.
        if (c->inviteBranch == BranchOf(evt->sip)) {
            for (auto& d : c->dialogs)
                if (d->waitingAck) SendAnswerAgain(d.get());
        } else {
            AnswerStateless(evt->sip, 482);
        }
        osip_event_free(evt);
        return true;
    }
    return false;
}

void NewIncomingCall(osip_event_t* evt) {
    osip_message_t* invite = evt->sip;
    if (RepeatedInvite(evt)) return;
    auto c = std::make_unique<Call>();
    // The id is used up even if the call fails to be set up below.
    c->cid = gNextCid++;
    c->inviteKey = InviteKey(invite);
    c->inviteBranch = BranchOf(invite);
    c->ringingSinceMs = NowMs();
    // The dialog exists from the start (our tag is chosen now), so the INVITE event has a did.
    osip_message_t* shape = nullptr;
    osip_dialog_t* od = nullptr;
    // The 180 is never sent; it only gives osip_dialog_init_as_uas a local tag and a route set.
    if (BuildResponse(invite, 180, &shape) == 0) {
        // osip2 takes the dialog's route set from the response's Record-Route.
        for (int i = 0; i < osip_list_size(&invite->record_routes); ++i) {
            osip_record_route_t* rr = nullptr;
            osip_record_route_clone(
                static_cast<osip_record_route_t*>(osip_list_get(&invite->record_routes, i)), &rr);
            if (rr) osip_list_add(&shape->record_routes, rr, -1);
        }
    }
    // On failure the call has not yet been added to gCalls, so dropping it and the event is
    // enough.
    if (shape == nullptr || osip_dialog_init_as_uas(&od, invite, shape) != 0) {
        if (shape) osip_message_free(shape);
        osip_event_free(evt);
        return;
    }
    // The saved tag is used by HandleCancel to tag its 487.
    c->localTag = TagOf(shape->to);
    osip_message_free(shape);
    Call* call = c.get();
    gCalls.push_back(std::move(c));
    CallDialog* d = AddDialog(call, od);
    osip_message_clone(invite, &d->invite);
    osip_transaction_t* tr =
        NewServerTransaction(evt, IST, Ctx(TrKind::InInvite, call->cid, d->did));
    if (tr == nullptr) {
        // The new call is the last element, and removing it also frees its dialog.
        gCalls.pop_back();
        return;
    }
    call->inviteTid = tr->transactionid;
    SendTrying(tr, invite);
}

// 481 for a request that names a dialog we do not have.
void NoSuchDialog(osip_event_t* evt) {
    // An ACK is never answered, so one that names an unknown dialog is simply dropped.
    if (MSG_IS_ACK(evt->sip)) {
        osip_event_free(evt);
        return;
    }
    auto ctx = std::make_unique<TrContext>(TrContext{TrKind::InDialog});
    ctx->answered = true;
    osip_message_t* req = evt->sip;
    bool invite = MSG_IS_INVITE(req);
    osip_transaction_t* tr = NewServerTransaction(evt, invite ? IST : NIST, std::move(ctx));
    osip_message_t* answer = nullptr;
    // The transaction's own request is preferred, because the event now belongs to the
    // transaction.
    if (tr && BuildResponse(tr->orig_request ? tr->orig_request : req, 481, &answer) == 0) {
        SendServerResponse(tr, answer);
    }
}

}  // namespace

bool DispatchNewRequest(osip_event_t* evt) {
    osip_message_t* req = evt->sip;
    // The order matters: subscription requests first, then CANCEL, then the To tag decides between
    // a new call and a request inside a dialog.
    if (DispatchSubscriptionRequest(evt)) return true;
    if (MSG_IS_CANCEL(req)) {
        HandleCancel(evt);
        return true;
    }
    if (TagOf(req->to).empty()) {
        if (MSG_IS_INVITE(req)) {
            NewIncomingCall(evt);
            return true;
        }
        // A request without a To tag that is not an INVITE is left to the caller.
        return false;  // outside a dialog
    }
    Call* c = nullptr;
    CallDialog* d = nullptr;
    for (auto& call : gCalls) {
        for (auto& cd : call->dialogs) {
            if (osip_dialog_match_as_uas(cd->d, req) == 0) {
                c = call.get();
                d = cd.get();
                break;
            }
        }
        if (d) break;
    }
    if (d == nullptr) {
        NoSuchDialog(evt);
        return true;
    }
    // Only the first ACK for a 2xx that is waiting raises an event; later duplicates are dropped.
    if (MSG_IS_ACK(req)) {
        if (d->waitingAck) {
            d->waitingAck = false;
            d->StopAnswer();
            std::string sdp = SdpBody(req);
            if (!sdp.empty()) d->remoteSdp = sdp;
            eXosip_event_t* ev =
                CallEvent(EXOSIP_CALL_ACK, c, d, d->invite, nullptr, d->lastServerInviteTid);
            if (ev) osip_message_clone(req, &ev->ack);
            PushEvent(ev);
        }
        osip_event_free(evt);
        return true;
    }
    // A CSeq not above the last one seen is answered with 500; for example, with remote_cseq at 5,
    // a request with CSeq 5 is refused.
    if (CSeqNumber(req) <= d->d->remote_cseq && !MSG_IS_ACK(req)) {
        // An old request in this dialog: 500 as RFC 3261 12.2.2 asks.
        osip_transaction_t* tr = nullptr;
        if (osip_transaction_init(&tr, MSG_IS_INVITE(req) ? IST : NIST, gStack->osip, req) == 0) {
            auto* ctx = new TrContext{TrKind::InDialog};
            ctx->answered = true;
            osip_transaction_set_your_instance(tr, ctx);
            osip_transaction_add_event(tr, evt);
            osip_message_t* answer = nullptr;
            if (BuildResponse(req, 500, &answer) == 0) SendServerResponse(tr, answer);
        } else {
            osip_event_free(evt);
        }
        return true;
    }
    // Recorded before the transaction is made, so a retransmission with the same CSeq falls into
    // the branch above.
    d->d->remote_cseq = CSeqNumber(req);
    if (MSG_IS_INVITE(req)) {
        osip_dialog_update_osip_cseq_as_uas(d->d, req);
        if (osip_transaction_t* tr =
                NewServerTransaction(evt, IST, Ctx(TrKind::InInvite, c->cid, d->did))) {
            // The dialog's INVITE is replaced only once the transaction exists, and then 100
            // Trying goes out.
            if (d->invite) osip_message_free(d->invite);
            osip_message_clone(req, &d->invite);
            SendTrying(tr, req);
        }
        return true;
    }
    // Other requests get a non-INVITE server transaction, and their event comes from its
    // callbacks.
    NewServerTransaction(evt, NIST, Ctx(TrKind::InDialog, c->cid, d->did));
    return true;
}

}  // namespace sipua
