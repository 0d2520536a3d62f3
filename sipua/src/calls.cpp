// Calls: INVITE dialogs in both directions, requests inside them, their events.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "sipua/testing.h"

namespace sipua {

struct CallDialog {
    int did = 0;
    osip_dialog_t* d = nullptr;
    std::string localSdp, remoteSdp;   // the last offer or answer each way
    osip_message_t* ack = nullptr;     // our ACK, sent again for a repeated 2xx
    osip_message_t* invite = nullptr;  // the INVITE (either way) that the dialog last answered
    int lastServerInviteTid = 0;
    bool waitingAck = false;           // our 2xx went out, no ACK yet
    osip_message_t* answer = nullptr;  // that 2xx, repeated until the ACK comes
    std::int64_t answerNextMs = 0, answerStopMs = 0;
    int answerIntervalMs = 0;
    void StopAnswer() {
        if (answer) osip_message_free(answer);
        answer = nullptr;
    }
    ~CallDialog() {
        if (d) osip_dialog_free(d);
        if (ack) osip_message_free(ack);
        if (invite) osip_message_free(invite);
        StopAnswer();
    }
};

struct Call {
    int cid = 0;
    void* reference = nullptr;
    bool outgoing = false;
    osip_message_t* invite = nullptr;  // outgoing: our last initial INVITE sent
    int inviteTid = 0;                 // the initial INVITE transaction (either way)
    std::string localTag;              // incoming: our tag
    std::vector<std::unique_ptr<CallDialog>> dialogs;
    bool provisional = false;    // outgoing: a provisional answer arrived
    bool cancelPending = false;  // terminated before any provisional answer
    bool cancelled = false;      // CANCEL sent
    bool answered = false;       // a 2xx to the initial INVITE
    bool finished = false;       // final failure, or ended; waits for its transactions
    bool byeSent = false;
    int authAttempts = 0;
    int redirects = 0;
    ~Call() {
        if (invite) osip_message_free(invite);
    }
};

namespace {

constexpr int kMaxAuthAttempts = 3;
constexpr int kMaxRedirects = 3;

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<std::unique_ptr<Call>> gCalls;
int gNextCid = 1;

Call* FindCall(int cid) {
    for (auto& c : gCalls) {
        if (c->cid == cid) return c.get();
    }
    return nullptr;
}

CallDialog* FindDialog(int did, Call** owner = nullptr) {
    for (auto& c : gCalls) {
        for (auto& d : c->dialogs) {
            if (d->did == did) {
                if (owner) *owner = c.get();
                return d.get();
            }
        }
    }
    return nullptr;
}

CallDialog* FirstConfirmed(Call* c) {
    for (auto& d : c->dialogs) {
        if (d->d->state == DIALOG_CONFIRMED) return d.get();
    }
    return nullptr;
}

eXosip_event_t* CallEvent(eXosip_event_type_t type, Call* c, CallDialog* d,
                          const osip_message_t* req, const osip_message_t* resp, int tid) {
    eXosip_event_t* ev = NewEvent(type, req, resp, tid);
    if (ev) {
        ev->cid = c ? c->cid : 0;
        ev->did = d ? d->did : 0;
        ev->external_reference = c ? c->reference : nullptr;
    }
    return ev;
}

void Release(Call* c) {
    eXosip_event_t* ev = CallEvent(EXOSIP_CALL_RELEASED, c, nullptr, nullptr, nullptr, 0);
    if (ev && !c->dialogs.empty()) ev->did = c->dialogs.front()->did;
    PushEvent(ev);
    gCalls.erase(
        std::find_if(gCalls.begin(), gCalls.end(), [c](const auto& p) { return p.get() == c; }));
}

std::unique_ptr<TrContext> Ctx(TrKind kind, int cid, int did) {
    auto ctx = std::make_unique<TrContext>(TrContext{kind});
    ctx->cid = cid;
    ctx->did = did;
    return ctx;
}

CallDialog* AddDialog(Call* c, osip_dialog_t* d) {
    auto cd = std::make_unique<CallDialog>();
    cd->did = NextDialogId();
    cd->d = d;
    c->dialogs.push_back(std::move(cd));
    return c->dialogs.back().get();
}

CallDialog* MatchAsUac(Call* c, const osip_message_t* resp) {
    for (auto& d : c->dialogs) {
        if (osip_dialog_match_as_uac(d->d, const_cast<osip_message_t*>(resp)) == 0) return d.get();
    }
    return nullptr;
}

osip_message_t* BuildCancel(const osip_message_t* invite) {
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    osip_message_set_method(m, osip_strdup("CANCEL"));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_t* uri = nullptr;
    osip_uri_clone(invite->req_uri, &uri);
    osip_message_set_uri(m, uri);
    osip_from_clone(invite->from, &m->from);
    osip_to_clone(invite->to, &m->to);
    osip_call_id_clone(invite->call_id, &m->call_id);
    std::string cseq = std::to_string(CSeqNumber(invite)) + " CANCEL";
    osip_message_set_cseq(m, cseq.c_str());
    osip_via_t* via = nullptr;
    osip_via_clone(static_cast<osip_via_t*>(osip_list_get(&invite->vias, 0)), &via);
    if (via) osip_list_add(&m->vias, via, -1);
    for (int i = 0; i < osip_list_size(&invite->routes); ++i) {
        osip_route_t* r = nullptr;
        osip_route_clone(static_cast<osip_route_t*>(osip_list_get(&invite->routes, i)), &r);
        if (r) osip_list_add(&m->routes, r, -1);
    }
    osip_message_set_max_forwards(m, "70");
    return m;
}

void SendCancel(Call* c) {
    if (c->cancelled || c->invite == nullptr) return;
    c->cancelled = true;
    c->cancelPending = false;
    SendClientRequest(BuildCancel(c->invite), Ctx(TrKind::OutDialog, 0, 0));
}

int SendBye(Call* c, CallDialog* d) {
    osip_message_t* bye = nullptr;
    if (BuildInDialog(d->d, "BYE", &bye) != 0) return -1;
    c->byeSent = true;
    c->finished = true;
    d->StopAnswer();
    return SendClientRequest(bye, Ctx(TrKind::OutDialog, c->cid, d->did)) > 0 ? 0 : -1;
}

osip_message_t* BuildAck(CallDialog* d, int cseq) {
    osip_message_t* ack = nullptr;
    if (BuildInDialog(d->d, "ACK", &ack) != 0) return nullptr;
    std::string value = std::to_string(cseq) + " ACK";
    osip_message_set_cseq(ack, value.c_str());
    return ack;
}

// A dialog we do not want (a second 2xx of a forked INVITE, or a 2xx after we hung up): ACK it
// and end it at once.
void AckAndBye(osip_message_t* resp, Call* owner) {
    osip_dialog_t* d = nullptr;
    if (osip_dialog_init_as_uac(&d, resp) != 0) return;
    CallDialog tmp;
    tmp.d = d;
    if (osip_message_t* ack = BuildAck(&tmp, CSeqNumber(resp))) {
        SendStateless(ack);
        osip_message_free(ack);
    }
    osip_message_t* bye = nullptr;
    if (BuildInDialog(d, "BYE", &bye) == 0) {
        SendClientRequest(bye, Ctx(TrKind::OutDialog, owner ? owner->cid : 0, 0));
    }
}

eXosip_event_type_t FailureType(int status) {
    if (status < 400) return EXOSIP_CALL_REDIRECTED;
    if (status < 500) return EXOSIP_CALL_REQUESTFAILURE;
    if (status < 600) return EXOSIP_CALL_SERVERFAILURE;
    return EXOSIP_CALL_GLOBALFAILURE;
}

eXosip_event_type_t InDialogType(int status) {
    if (status < 200) return EXOSIP_CALL_MESSAGE_PROCEEDING;
    if (status < 300) return EXOSIP_CALL_MESSAGE_ANSWERED;
    if (status < 400) return EXOSIP_CALL_MESSAGE_REDIRECTED;
    if (status < 500) return EXOSIP_CALL_MESSAGE_REQUESTFAILURE;
    if (status < 600) return EXOSIP_CALL_MESSAGE_SERVERFAILURE;
    return EXOSIP_CALL_MESSAGE_GLOBALFAILURE;
}

bool HasHeader(const osip_message_t* m, const char* name) {
    osip_header_t* h = nullptr;
    return osip_message_header_get_byname(m, name, 0, &h) >= 0 && h && h->hvalue && h->hvalue[0];
}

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

void OnReinviteAnswer(int type, osip_transaction_t* tr, Call* c, CallDialog* d,
                      osip_message_t* resp) {
    int status = Status(resp);
    if (type == OSIP_ICT_STATUS_1XX_RECEIVED) {
        PushEvent(CallEvent(EXOSIP_CALL_MESSAGE_PROCEEDING, c, d, tr->orig_request, resp,
                            tr->transactionid));
        return;
    }
    if (status >= 200 && status < 300) {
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

void OnInviteServerMessage(int type, osip_transaction_t* tr, osip_message_t* msg) {
    TrContext* ctx = ContextOf(tr);
    if (ctx == nullptr) return;
    Call* c = FindCall(ctx->cid);
    if (c == nullptr) return;
    CallDialog* d = FindDialog(ctx->did);
    if (type == OSIP_IST_INVITE_RECEIVED) {
        bool reinvite = tr->transactionid != c->inviteTid;
        if (d) {
            std::string sdp = SdpBody(msg);
            if (!sdp.empty() || !reinvite) d->remoteSdp = sdp;
            d->lastServerInviteTid = tr->transactionid;
        }
        PushEvent(CallEvent(reinvite ? EXOSIP_CALL_REINVITE : EXOSIP_CALL_INVITE, c, d, msg,
                            nullptr, tr->transactionid));
    } else if (type == OSIP_IST_STATUS_2XX_SENT && d && msg && d->waitingAck) {
        d->StopAnswer();
        if (osip_message_clone(msg, &d->answer) == 0) {
            d->answerIntervalMs = 500;  // T1, doubling up to T2
            d->answerNextMs = SteadyMs() + d->answerIntervalMs;
            d->answerStopMs = SteadyMs() + 64 * 500;
        }
    }
}

void OnDialogClientAnswer(osip_transaction_t* tr, TrContext* ctx, const osip_message_t* resp) {
    if (ctx->kind != TrKind::OutDialog) {
        OnSubscriptionClientAnswer(tr, ctx, resp);
        return;
    }
    Call* c = FindCall(ctx->cid);
    if (c == nullptr || ctx->did <= 0) return;  // CANCEL, or a call already gone
    CallDialog* d = FindDialog(ctx->did);
    PushEvent(
        CallEvent(InDialogType(Status(resp)), c, d, tr->orig_request, resp, tr->transactionid));
    if (MSG_IS_BYE(tr->orig_request) && Status(resp) >= 200) Release(c);
}

void OnDialogClientTimeout(osip_transaction_t* tr, TrContext* ctx) {
    if (ctx->kind != TrKind::OutDialog) {
        OnSubscriptionClientTimeout(tr, ctx);
        return;
    }
    Call* c = FindCall(ctx->cid);
    if (c == nullptr || ctx->did <= 0) return;
    PushEvent(CallEvent(EXOSIP_CALL_MESSAGE_REQUESTFAILURE, c, FindDialog(ctx->did),
                        tr->orig_request, nullptr, tr->transactionid));
    if (MSG_IS_BYE(tr->orig_request)) Release(c);
}

void OnDialogServerRequest(osip_transaction_t* tr, TrContext* ctx) {
    if (ctx->kind != TrKind::InDialog) {
        OnSubscriptionServerRequest(tr, ctx);
        return;
    }
    Call* c = FindCall(ctx->cid);
    if (c == nullptr) return;
    CallDialog* d = FindDialog(ctx->did);
    osip_message_t* req = tr->orig_request;
    if (MSG_IS_BYE(req)) {
        osip_message_t* ok = nullptr;
        if (BuildResponse(req, 200, &ok) == 0) SendServerResponse(tr, ok);
        PushEvent(CallEvent(EXOSIP_CALL_CLOSED, c, d, req, nullptr, tr->transactionid));
        Release(c);
        return;
    }
    PushEvent(CallEvent(EXOSIP_CALL_MESSAGE_NEW, c, d, req, nullptr, tr->transactionid));
}

void OnCallTransactionGone(osip_transaction_t* tr, TrContext* ctx) {
    if (ctx->cid <= 0) return;
    Call* c = FindCall(ctx->cid);
    if (c && c->finished && !c->byeSent && c->inviteTid == tr->transactionid) Release(c);
}

namespace {

// A CANCEL: 200 to it, 487 to the INVITE it names when that is still unanswered.
void HandleCancel(osip_event_t* evt) {
    osip_message_t* cancel = evt->sip;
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
    if (osip_transaction_init(&nist, NIST, gStack->osip, cancel) != 0) {
        osip_event_free(evt);
        return;
    }
    auto* nctx = new TrContext{TrKind::InDialog};
    nctx->answered = true;
    osip_transaction_set_your_instance(nist, nctx);
    osip_transaction_add_event(nist, evt);
    osip_message_t* answer = nullptr;
    if (BuildResponse(cancel, invite ? 200 : 481, &answer) == 0) SendServerResponse(nist, answer);
    osip_nist_execute(gStack->osip);  // the CANCEL's own answer goes out before the 487
    if (invite == nullptr || invite->state == IST_COMPLETED || invite->state == IST_CONFIRMED ||
        invite->state == IST_TERMINATED) {
        return;
    }
    TrContext* ictx = ContextOf(invite);
    Call* c = ictx ? FindCall(ictx->cid) : nullptr;
    osip_message_t* terminated = nullptr;
    if (BuildResponse(invite->orig_request, 487, &terminated) == 0) {
        if (c && !c->localTag.empty()) SetTag(terminated->to, c->localTag.c_str());
        SendServerResponse(invite, terminated);
    }
    if (c && invite->transactionid == c->inviteTid && !c->answered) {
        CallDialog* d = FindDialog(ictx->did);
        PushEvent(CallEvent(EXOSIP_CALL_CANCELLED, c, d, invite->orig_request, nullptr,
                            invite->transactionid));
        PushEvent(CallEvent(EXOSIP_CALL_CLOSED, c, d, invite->orig_request, nullptr,
                            invite->transactionid));
        Release(c);
    }
}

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

void NewIncomingCall(osip_event_t* evt) {
    osip_message_t* invite = evt->sip;
    auto c = std::make_unique<Call>();
    c->cid = gNextCid++;
    // The dialog exists from the start (our tag is chosen now), so the INVITE event has a did.
    osip_message_t* shape = nullptr;
    osip_dialog_t* od = nullptr;
    if (BuildResponse(invite, 180, &shape) == 0) {
        // osip2 takes the dialog's route set from the response's Record-Route.
        for (int i = 0; i < osip_list_size(&invite->record_routes); ++i) {
            osip_record_route_t* rr = nullptr;
            osip_record_route_clone(
                static_cast<osip_record_route_t*>(osip_list_get(&invite->record_routes, i)), &rr);
            if (rr) osip_list_add(&shape->record_routes, rr, -1);
        }
    }
    if (shape == nullptr || osip_dialog_init_as_uas(&od, invite, shape) != 0) {
        if (shape) osip_message_free(shape);
        osip_event_free(evt);
        return;
    }
    c->localTag = TagOf(shape->to);
    osip_message_free(shape);
    Call* call = c.get();
    gCalls.push_back(std::move(c));
    CallDialog* d = AddDialog(call, od);
    osip_message_clone(invite, &d->invite);
    osip_transaction_t* tr =
        NewServerTransaction(evt, IST, Ctx(TrKind::InInvite, call->cid, d->did));
    if (tr == nullptr) {
        gCalls.pop_back();
        return;
    }
    call->inviteTid = tr->transactionid;
    SendTrying(tr, invite);
}

// 481 for a request that names a dialog we do not have.
void NoSuchDialog(osip_event_t* evt) {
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
    if (tr && BuildResponse(tr->orig_request ? tr->orig_request : req, 481, &answer) == 0) {
        SendServerResponse(tr, answer);
    }
}

}  // namespace

bool DispatchNewRequest(osip_event_t* evt) {
    osip_message_t* req = evt->sip;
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
    d->d->remote_cseq = CSeqNumber(req);
    if (MSG_IS_INVITE(req)) {
        osip_dialog_update_osip_cseq_as_uas(d->d, req);
        if (osip_transaction_t* tr =
                NewServerTransaction(evt, IST, Ctx(TrKind::InInvite, c->cid, d->did))) {
            if (d->invite) osip_message_free(d->invite);
            osip_message_clone(req, &d->invite);
            SendTrying(tr, req);
        }
        return true;
    }
    NewServerTransaction(evt, NIST, Ctx(TrKind::InDialog, c->cid, d->did));
    return true;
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

void RefreshCalls() {
    RefreshSubscriptions();
}

void RepeatAnswers() {
    std::int64_t now = SteadyMs();
    std::vector<Call*> unacked;
    for (auto& c : gCalls) {
        for (auto& d : c->dialogs) {
            if (d->answer == nullptr || now < d->answerNextMs) continue;
            if (now >= d->answerStopMs) {
                d->StopAnswer();
                d->waitingAck = false;
                unacked.push_back(c.get());
                continue;
            }
            char* host = nullptr;
            int port = 5060;
            osip_response_get_destination(d->answer, &host, &port);
            char* text = nullptr;
            size_t len = 0;
            if (host && osip_message_to_str(d->answer, &text, &len) == 0 && text) {
                SendRaw(host, port, text, len);
                osip_free(text);
            }
            osip_free(host);
            d->answerIntervalMs = std::min(d->answerIntervalMs * 2, 4000);
            d->answerNextMs = now + d->answerIntervalMs;
        }
    }
    // No ACK ever came: the call cannot be used; end it (RFC 3261 13.3.1.4).
    for (Call* c : unacked) {
        PushEvent(CallEvent(EXOSIP_CALL_TIMEOUT, c, nullptr, nullptr, nullptr, 0));
        if (CallDialog* d = FirstConfirmed(c); d && !c->byeSent) SendBye(c, d);
    }
}

std::string CallSdp(int did, bool local) {
    CallDialog* d = FindDialog(did);
    if (d == nullptr) return {};
    return local ? d->localSdp : d->remoteSdp;
}

void FreeCalls() {
    gCalls.clear();
    FreeSubscriptions();
}

}  // namespace sipua

using namespace sipua;

namespace {

// The server transaction behind `tid` with its call and dialog, when it belongs to a call.
osip_transaction_t* CallTransaction(int tid, Call** call, CallDialog** dialog) {
    osip_transaction_t* tr = FindTransaction(tid);
    TrContext* ctx = tr ? ContextOf(tr) : nullptr;
    if (ctx == nullptr || (ctx->kind != TrKind::InInvite && ctx->kind != TrKind::InDialog)) {
        return nullptr;
    }
    *call = FindCall(ctx->cid);
    *dialog = FindDialog(ctx->did);
    return *call ? tr : nullptr;
}

}  // namespace

extern "C" {

int eXosip_call_build_initial_invite(osip_message_t** invite, const char* to, const char* from,
                                     const char* route, const char* subject) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (invite) *invite = nullptr;
    if (BuildRequest(invite, "INVITE", to, from, route) != 0) return -1;
    osip_message_t* m = *invite;
    osip_message_set_contact(m, ContactFor(m->from, HostOfTarget(m)).c_str());
    if (subject && subject[0]) osip_message_set_header(m, "Subject", subject);
    osip_message_set_allow(m,
                           "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, MESSAGE, NOTIFY, "
                           "SUBSCRIBE, REFER, UPDATE, PRACK");
    return 0;
}

int eXosip_call_send_initial_invite(osip_message_t* invite) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (gStack == nullptr || invite == nullptr || !MSG_IS_INVITE(invite)) {
        if (invite) osip_message_free(invite);
        return -1;
    }
    auto c = std::make_unique<Call>();
    c->cid = gNextCid;
    c->outgoing = true;
    osip_message_clone(invite, &c->invite);
    int tid = SendClientRequest(invite, Ctx(TrKind::Invite, c->cid, 0));
    if (tid <= 0) return -1;
    ++gNextCid;
    c->inviteTid = tid;
    gCalls.push_back(std::move(c));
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
    if (tr == nullptr || answer == nullptr || tr->orig_request == nullptr || status < 101 ||
        status > 699) {
        return -1;
    }
    if (BuildResponse(tr->orig_request, status, answer) != 0) return -1;
    osip_message_t* r = *answer;
    if (d) SetTag(r->to, d->d->local_tag);
    if (MSG_IS_INVITE(tr->orig_request) && status < 300) {
        for (int i = 0; i < osip_list_size(&tr->orig_request->record_routes); ++i) {
            osip_record_route_t* rr = nullptr;
            osip_record_route_clone(static_cast<osip_record_route_t*>(
                                        osip_list_get(&tr->orig_request->record_routes, i)),
                                    &rr);
            if (rr) osip_list_add(&r->record_routes, rr, -1);
        }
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
    bool open =
        tr && !ctx->answered &&
        (tr->state == IST_PRE_PROCEEDING || tr->state == IST_PROCEEDING ||
         tr->state == NIST_PRE_TRYING || tr->state == NIST_TRYING || tr->state == NIST_PROCEEDING);
    if (!open) {
        if (answer) osip_message_free(answer);
        return -1;
    }
    if (answer == nullptr && eXosip_call_build_answer(tid, status, &answer) != 0) return -1;
    status = answer->status_code;
    bool invite = MSG_IS_INVITE(tr->orig_request);
    if (invite && d && status >= 200 && status < 300) {
        // Recorded now, so the application can read its own answer right after sending it.
        std::string sdp = SdpBody(answer);
        if (!sdp.empty()) d->localSdp = sdp;
        osip_dialog_set_state(d->d, DIALOG_CONFIRMED);
        d->waitingAck = true;
        d->lastServerInviteTid = tr->transactionid;
        if (tr->transactionid == c->inviteTid) c->answered = true;
    }
    SendServerResponse(tr, answer);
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
    if (d == nullptr || ack == nullptr || d->invite == nullptr) return -1;
    *ack = BuildAck(d, CSeqNumber(d->invite));
    return *ack ? 0 : -1;
}

int eXosip_call_send_ack(int did, osip_message_t* ack) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    CallDialog* d = FindDialog(did);
    if (d == nullptr) {
        if (ack) osip_message_free(ack);
        return -1;
    }
    if (ack == nullptr && eXosip_call_build_ack(did, &ack) != 0) return -1;
    std::string sdp = SdpBody(ack);
    if (!sdp.empty()) d->localSdp = sdp;
    int rc = SendStateless(ack);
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
    if (c == nullptr || prack == nullptr || resp == nullptr || resp->status_code <= 100 ||
        resp->status_code >= 200) {
        return -1;
    }
    osip_header_t* rseq = nullptr;
    if (osip_message_header_get_byname(resp, "rseq", 0, &rseq) < 0 || !rseq || !rseq->hvalue) {
        return -1;
    }
    CallDialog* d = MatchAsUac(c, resp);
    if (d == nullptr || BuildInDialog(d->d, "PRACK", prack) != 0) return -1;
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
    return SendClientRequest(prack, Ctx(TrKind::OutDialog, c->cid, d ? d->did : 0)) > 0 ? 0 : -1;
}

int eXosip_call_build_request(int did, const char* method, osip_message_t** request) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (request) *request = nullptr;
    CallDialog* d = FindDialog(did);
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
        return SendClientRequest(request, Ctx(TrKind::Invite, c->cid, d->did)) > 0 ? 0 : -1;
    }
    if (MSG_IS_NOTIFY(request)) KeepLastHeader(request, "event");
    if (MSG_IS_BYE(request)) {
        c->byeSent = true;
        c->finished = true;
        d->StopAnswer();
    }
    return SendClientRequest(request, Ctx(TrKind::OutDialog, c->cid, d->did)) > 0 ? 0 : -1;
}

int eXosip_call_terminate(int cid, int did) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    Call* c = FindCall(cid);
    if (c == nullptr || c->byeSent) return -1;
    CallDialog* d = did > 0 ? FindDialog(did) : nullptr;
    if (d == nullptr || d->d->state != DIALOG_CONFIRMED) d = FirstConfirmed(c);
    if (d != nullptr && (c->answered || d->d->state == DIALOG_CONFIRMED)) {
        if (d->waitingAck && !c->outgoing) {
            // RFC 3261 15: wait for the ACK is optional for UDP here; the peer gets the BYE
            // right away and the 2xx retransmissions stop.
            d->waitingAck = false;
        }
        return SendBye(c, d);
    }
    if (c->outgoing) {
        if (c->finished) return -1;
        if (c->provisional) {
            SendCancel(c);
        } else {
            c->cancelPending = true;  // sent as soon as a provisional answer arrives
        }
        return 0;
    }
    return eXosip_call_send_answer(c->inviteTid, 603, nullptr);
}

}  // extern "C"
