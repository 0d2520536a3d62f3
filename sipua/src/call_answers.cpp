// Answers to our INVITEs and re-INVITEs, stray 2xx of forked INVITEs, and the INVITE sent again
// with credentials or to a redirect target.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "calls_internal.h"
#include "sipua/testing.h"

namespace sipua {

namespace {

constexpr int kMaxAuthAttempts = 3;
constexpr int kMaxRedirects = 3;

void OnInitialAnswer(int type, osip_transaction_t* tr, Call* c, osip_message_t* resp) {
    int status = Status(resp);
    if (type == OSIP_ICT_STATUS_1XX_RECEIVED) {
        CallDialog* d = nullptr;
        if (status > 100 && !TagOf(resp->to).empty()) {
            d = MatchAsUac(c, resp);
            osip_dialog_t* od = nullptr;
            if (d == nullptr && osip_dialog_init_as_uac(&od, resp) == 0) d = AddDialog(c, od);
            if (d) {
                std::string sdp = SdpBody(resp);
                if (!sdp.empty()) d->remoteSdp = sdp;
            }
        }
        c->provisional = true;
        if (c->cancelPending) {
            SendCancel(c);
            return;
        }
        // A reliable provisional answer needs a PRACK, which the application sends on RINGING.
        bool ringing = status == 180 || (status > 100 && HasHeader(resp, "rseq"));
        PushEvent(CallEvent(ringing ? EXOSIP_CALL_RINGING : EXOSIP_CALL_PROCEEDING, c, d,
                            tr->orig_request, resp, tr->transactionid));
        return;
    }
    if (status >= 200 && status < 300) {
        CallDialog* d = MatchAsUac(c, resp);
        if (d == nullptr && (c->answered || c->cancelled || c->cancelPending || c->byeSent)) {
            AckAndBye(resp, c);
            if (!c->answered) c->finished = true;
            return;
        }
        if (d == nullptr) {
            osip_dialog_t* od = nullptr;
            if (osip_dialog_init_as_uac(&od, resp) != 0) return;
            d = AddDialog(c, od);
        } else if (d->d->state == DIALOG_CONFIRMED) {
            // The same 2xx again: our ACK once more, no new event.
            if (d->ack) SendStateless(d->ack);
            return;
        } else {
            osip_dialog_update_route_set_as_uac(d->d, resp);
            osip_dialog_update_tag_as_uac(d->d, resp);
        }
        osip_dialog_set_state(d->d, DIALOG_CONFIRMED);
        // Early dialogs of other branches end here.
        std::erase_if(c->dialogs, [d](const auto& p) {
            return p.get() != d && p->d->state != DIALOG_CONFIRMED;
        });
        c->answered = true;
        d->remoteSdp = SdpBody(resp);
        d->localSdp = SdpBody(tr->orig_request);
        if (d->invite) osip_message_free(d->invite);
        osip_message_clone(tr->orig_request, &d->invite);
        if (c->cancelled || c->cancelPending || c->byeSent) {
            if (osip_message_t* ack = BuildAck(d, CSeqNumber(resp))) {
                SendStateless(ack);
                osip_message_free(ack);
            }
            c->byeSent = false;
            SendBye(c, d);
            return;
        }
        PushEvent(CallEvent(EXOSIP_CALL_ANSWERED, c, d, tr->orig_request, resp, tr->transactionid));
        return;
    }
    // Final failure; early dialogs are gone. The call lives until its transaction ends, so that
    // the application may still follow a redirection or answer a challenge.
    CallDialog* early = c->dialogs.empty() ? nullptr : c->dialogs.front().get();
    PushEvent(CallEvent(FailureType(status), c, early, tr->orig_request, resp, tr->transactionid));
    c->dialogs.clear();
    c->finished = true;
}

// Our re-INVITE is sent again at most this often after 491s in a row.
constexpr int kMaxGlareRetries = 3;

void OnReinviteAnswer(int type, osip_transaction_t* tr, Call* c, CallDialog* d,
                      osip_message_t* resp) {
    int status = Status(resp);
    if (type == OSIP_ICT_STATUS_1XX_RECEIVED) {
        PushEvent(CallEvent(EXOSIP_CALL_MESSAGE_PROCEEDING, c, d, tr->orig_request, resp,
                            tr->transactionid));
        return;
    }
    if (status >= 200 && status < 300) {
        d->glareRetries = 0;
        if (d->invite && CSeqNumber(d->invite) == CSeqNumber(resp) && d->ack) {
            SendStateless(d->ack);
            return;
        }
        std::string sdp = SdpBody(resp);
        if (!sdp.empty()) d->remoteSdp = sdp;
        std::string local = SdpBody(tr->orig_request);
        if (!local.empty()) d->localSdp = local;
        if (d->invite) osip_message_free(d->invite);
        osip_message_clone(tr->orig_request, &d->invite);
        if (d->ack) {
            osip_message_free(d->ack);
            d->ack = nullptr;
        }
        osip_dialog_update_route_set_as_uac(d->d, resp);
        PushEvent(CallEvent(EXOSIP_CALL_ANSWERED, c, d, tr->orig_request, resp, tr->transactionid));
        return;
    }
    if (status == 491 && !c->byeSent && d->glare == nullptr) {
        if (d->glareRetries < kMaxGlareRetries &&
            osip_message_clone(tr->orig_request, &d->glare) == 0) {
            // Both ends sent a re-INVITE at once. Ours goes again after a random wait (RFC 3261
            // 14.1): 2.1 to 4 s when we chose the Call-ID, up to 2 s otherwise, so one wins.
            ++d->glareRetries;
            std::uniform_int_distribution<int> wait(c->outgoing ? 210 : 0, c->outgoing ? 400 : 200);
            d->glareAtMs = NowMs() + wait(gStack->rng) * 10;
            return;
        }
        // Given up: the session stays as it was before this re-INVITE, so this is no failure of
        // the call.
        d->glareRetries = 0;
        PushEvent(CallEvent(EXOSIP_CALL_MESSAGE_REQUESTFAILURE, c, d, tr->orig_request, resp,
                            tr->transactionid));
        return;
    }
    // Reported like a failure of the call, as the application expects; the dialog stays, so the
    // application can still end the call with BYE.
    PushEvent(CallEvent(FailureType(status), c, d, tr->orig_request, resp, tr->transactionid));
}

}  // namespace

void OnInviteClientMessage(int type, osip_transaction_t* tr, osip_message_t* msg) {
    TrContext* ctx = ContextOf(tr);
    if (ctx == nullptr) return;
    Call* c = FindCall(ctx->cid);
    if (c == nullptr) {
        // A 2xx for a call that is gone: accept and end it, so the peer stops ringing.
        if (type == OSIP_ICT_STATUS_2XX_RECEIVED && msg) AckAndBye(msg, nullptr);
        return;
    }
    switch (type) {
        case OSIP_ICT_STATUS_1XX_RECEIVED:
        case OSIP_ICT_STATUS_2XX_RECEIVED:
        case OSIP_ICT_STATUS_2XX_RECEIVED_AGAIN:
        case OSIP_ICT_STATUS_3XX_RECEIVED:
        case OSIP_ICT_STATUS_4XX_RECEIVED:
        case OSIP_ICT_STATUS_5XX_RECEIVED:
        case OSIP_ICT_STATUS_6XX_RECEIVED:
            if (msg == nullptr) return;
            if (ctx->did > 0) {
                if (CallDialog* d = FindDialog(ctx->did)) OnReinviteAnswer(type, tr, c, d, msg);
            } else if (tr->transactionid == c->inviteTid) {
                OnInitialAnswer(type, tr, c, msg);
            }
            return;
        case OSIP_ICT_STATUS_TIMEOUT:
            if (ctx->did > 0) {
                PushEvent(CallEvent(EXOSIP_CALL_TIMEOUT, c, FindDialog(ctx->did), tr->orig_request,
                                    nullptr, tr->transactionid));
            } else if (tr->transactionid == c->inviteTid && !c->answered) {
                PushEvent(CallEvent(EXOSIP_CALL_NOANSWER, c, nullptr, tr->orig_request, nullptr,
                                    tr->transactionid));
                c->dialogs.clear();
                c->finished = true;
            }
            return;
        default:
            return;
    }
}

bool DispatchStrayResponse(osip_event_t* evt) {
    osip_message_t* resp = evt->sip;
    if (!(MSG_IS_STATUS_2XX(resp) && resp->cseq && resp->cseq->method &&
          std::strcmp(resp->cseq->method, "INVITE") == 0)) {
        return false;
    }
    for (auto& c : gCalls) {
        if (!c->outgoing) continue;
        if (CallDialog* d = MatchAsUac(c.get(), resp)) {
            if (d->ack) SendStateless(d->ack);
            osip_event_free(evt);
            return true;
        }
        if (c->invite && c->invite->call_id && resp->call_id &&
            osip_call_id_match(c->invite->call_id, resp->call_id) == 0 &&
            TagOf(c->invite->from) == TagOf(resp->from)) {
            AckAndBye(resp, c.get());  // another branch of a forked INVITE
            osip_event_free(evt);
            return true;
        }
    }
    return false;
}

int CallDefaultAction(eXosip_event_t* je) {
    if (je->type == EXOSIP_SUBSCRIPTION_REQUESTFAILURE) return SubscriptionDefaultAction(je);
    if (je->cid <= 0 || je->response == nullptr) return -1;
    Call* c = FindCall(je->cid);
    if (c == nullptr || !c->outgoing || c->invite == nullptr || c->answered || c->byeSent ||
        c->cancelled) {
        return -1;
    }
    int status = Status(je->response);
    osip_message_t* req = nullptr;
    if (je->type == EXOSIP_CALL_REQUESTFAILURE && (status == 401 || status == 407)) {
        if (c->authAttempts >= kMaxAuthAttempts) return -1;
        if (osip_message_clone(c->invite, &req) != 0) return -1;
        if (AddCredentials(req, je->response) != 0) {
            osip_message_free(req);
            return -1;
        }
        ++c->authAttempts;
    } else if (je->type == EXOSIP_CALL_REDIRECTED) {
        osip_contact_t* contact = nullptr;
        if (c->redirects >= kMaxRedirects ||
            osip_message_get_contact(je->response, 0, &contact) < 0 || contact == nullptr ||
            contact->url == nullptr || osip_message_clone(c->invite, &req) != 0) {
            return -1;
        }
        osip_uri_t* target = nullptr;
        osip_uri_clone(contact->url, &target);
        osip_uri_free(req->req_uri);
        req->req_uri = nullptr;
        osip_message_set_uri(req, target);
        StripCredentials(req);
        ++c->redirects;
    } else {
        return -1;
    }
    BumpCSeq(req);
    ResetTopVia(req);
    osip_message_t* copy = nullptr;
    osip_message_clone(req, &copy);
    int tid = SendClientRequest(req, Ctx(TrKind::Invite, c->cid, 0));
    if (tid <= 0) {
        if (copy) osip_message_free(copy);
        return -1;
    }
    osip_message_free(c->invite);
    c->invite = copy;
    c->inviteTid = tid;
    c->finished = false;
    c->provisional = false;
    return 0;
}

}  // namespace sipua
