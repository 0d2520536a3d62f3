// Calls: the call records, the helpers the call files share, the requests and answers inside
// established dialogs, and the repeated 2xx answers.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "calls_internal.h"
#include "sipua/testing.h"

namespace sipua {

// Milliseconds on the steady clock. Unlike NowMs, the test clock never replaces it, so the
// repeated-2xx times (answerNextMs, answerStopMs) that are compared against it always run on real
// time.
std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every live call, in creation order. A call leaves only through Release or FreeCalls, and each
// record sits behind its own unique_ptr, so a Call or CallDialog pointer handed out stays valid
// until then.
std::vector<std::unique_ptr<Call>> gCalls;
// Next call id to hand out. Starting at 1 keeps 0 free to mean "no call", as CallEvent and the
// transaction contexts use it.
int gNextCid = 1;

// Linear search that returns nullptr for an unknown or already released cid; the transaction
// callbacks rely on that to ignore answers for calls that are gone.
Call* FindCall(int cid) {
    for (auto& c : gCalls) {
        if (c->cid == cid) return c.get();
    }
    return nullptr;
}

// Searches every dialog of every call. When a dialog is found and owner is given, owner receives
// the call that holds it; on no match owner is left untouched, so callers read it only when the
// result is non-null.
CallDialog* FindDialog(int did, Call** owner) {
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

// Returns the first dialog in DIALOG_CONFIRMED state, in the order the dialogs were added, or
// nullptr if none is confirmed. Every dialog of c must have a non-null osip dialog.
CallDialog* FirstConfirmed(Call* c) {
    for (auto& d : c->dialogs) {
        if (d->d->state == DIALOG_CONFIRMED) return d.get();
    }
    return nullptr;
}

// Builds the event through NewEvent, which clones req and resp so the caller keeps them. It then
// stamps the event with the call's cid, the dialog's did and the application's reference; a null c
// or d leaves 0 or null there. Returns nullptr when allocation fails.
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

// The released event names the first dialog, if any. c must be in gCalls. The erase destroys the
// call and all its dialogs, so c and every CallDialog pointer into it dangle afterwards, and
// callers return without touching them.
void Release(Call* c) {
    eXosip_event_t* ev = CallEvent(EXOSIP_CALL_RELEASED, c, nullptr, nullptr, nullptr, 0);
    if (ev && !c->dialogs.empty()) ev->did = c->dialogs.front()->did;
    PushEvent(ev);
    gCalls.erase(
        std::find_if(gCalls.begin(), gCalls.end(), [c](const auto& p) { return p.get() == c; }));
}

// Sets only kind, cid and did; the other fields keep TrContext's defaults, and SendClientRequest
// fills createdMs.
std::unique_ptr<TrContext> Ctx(TrKind kind, int cid, int did) {
    auto ctx = std::make_unique<TrContext>(TrContext{kind});
    ctx->cid = cid;
    ctx->did = did;
    return ctx;
}

// The new record takes ownership of d, which ~CallDialog frees, and gets a fresh did. The returned
// pointer stays valid while the call lives, even as more dialogs are added.
CallDialog* AddDialog(Call* c, osip_dialog_t* d) {
    auto cd = std::make_unique<CallDialog>();
    cd->did = NextDialogId();
    cd->d = d;
    c->dialogs.push_back(std::move(cd));
    return c->dialogs.back().get();
}

// Returns the first dialog of c that osip matches to resp from the caller's side, or nullptr when
// none matches.
CallDialog* MatchAsUac(Call* c, const osip_message_t* resp) {
    for (auto& d : c->dialogs) {
        if (osip_dialog_match_as_uac(d->d, const_cast<osip_message_t*>(resp)) == 0) return d.get();
    }
    return nullptr;
}

// A CANCEL has to reach the same server transaction as the INVITE. It therefore copies the
// Request-URI, From, To, Call-ID and CSeq number, the top Via only (same branch) and the whole
// Route set, and uses the method CANCEL. Returns nullptr only when the message itself cannot be
// created.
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
    // An INVITE with CSeq "1 INVITE" gives "1 CANCEL".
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

// Sends at most one CANCEL per call, and only while the outgoing INVITE is held. Clearing
// cancelPending marks the deferred cancel as done. The transaction carries cid 0 and did 0, so
// OnDialogClientAnswer ignores whatever answers the CANCEL.
void SendCancel(Call* c) {
    if (c->cancelled || c->invite == nullptr) return;
    c->cancelled = true;
    c->cancelPending = false;
    SendClientRequest(BuildCancel(c->invite), Ctx(TrKind::OutDialog, 0, 0));
}

// Marks the call as ended and stops repeating our 2xx before the BYE leaves. The call is released
// later, when the BYE gets a final answer or times out. Returns 0 when the BYE transaction was
// created and -1 otherwise.
int SendBye(Call* c, CallDialog* d) {
    osip_message_t* bye = nullptr;
    if (BuildInDialog(d->d, "BYE", &bye) != 0) return -1;
    c->byeSent = true;
    c->finished = true;
    d->StopAnswer();
    return SendClientRequest(bye, Ctx(TrKind::OutDialog, c->cid, d->did)) > 0 ? 0 : -1;
}

// An ACK for a 2xx carries the CSeq number of the INVITE it acknowledges, so cseq overrides the
// CSeq of the built ACK: cseq 3 gives "3 ACK". Returns nullptr when the dialog cannot build the
// ACK.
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
    // A dialog is made from resp only to address the ACK and the BYE; if osip cannot make one,
    // nothing is sent.
    osip_dialog_t* d = nullptr;
    if (osip_dialog_init_as_uac(&d, resp) != 0) return;
    // tmp owns d from here, and its destructor frees the dialog when the function returns, so no
    // dialog record is kept.
    CallDialog tmp;
    tmp.d = d;
    // The ACK goes out without a transaction and is freed here; its CSeq number is the one that
    // resp answers.
    if (osip_message_t* ack = BuildAck(&tmp, CSeqNumber(resp))) {
        SendStateless(ack);
        osip_message_free(ack);
    }
    osip_message_t* bye = nullptr;
    if (BuildInDialog(d, "BYE", &bye) == 0) {
        // With did 0, OnDialogClientAnswer pushes no event for this BYE's answer and never
        // releases owner through it.
        SendClientRequest(bye, Ctx(TrKind::OutDialog, owner ? owner->cid : 0, 0));
    }
}

// Maps a final failure status to a call event type: 302 becomes redirected, 486 request failure,
// 503 server failure and 603 global failure. Any status below 400 counts as a redirect.
eXosip_event_type_t FailureType(int status) {
    if (status < 400) return EXOSIP_CALL_REDIRECTED;
    if (status < 500) return EXOSIP_CALL_REQUESTFAILURE;
    if (status < 600) return EXOSIP_CALL_SERVERFAILURE;
    return EXOSIP_CALL_GLOBALFAILURE;
}

// Uses the same bands for answers to requests inside a dialog, adding 1xx and 2xx: 180 becomes
// proceeding, 200 answered and 481 request failure.
eXosip_event_type_t InDialogType(int status) {
    if (status < 200) return EXOSIP_CALL_MESSAGE_PROCEEDING;
    if (status < 300) return EXOSIP_CALL_MESSAGE_ANSWERED;
    if (status < 400) return EXOSIP_CALL_MESSAGE_REDIRECTED;
    if (status < 500) return EXOSIP_CALL_MESSAGE_REQUESTFAILURE;
    if (status < 600) return EXOSIP_CALL_MESSAGE_SERVERFAILURE;
    return EXOSIP_CALL_MESSAGE_GLOBALFAILURE;
}

// True only when the first header of that name exists and has a non-empty value; a header that is
// present but empty counts as absent.
bool HasHeader(const osip_message_t* m, const char* name) {
    osip_header_t* h = nullptr;
    return osip_message_header_get_byname(m, name, 0, &h) >= 0 && h && h->hvalue && h->hvalue[0];
}

// Handles answers to OutDialog requests of a call; every other kind goes to the subscription code.
// Contexts with did 0, such as a CANCEL or the BYE from AckAndBye, produce no event.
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
    // Only a final answer to our BYE, whatever its status, ends the call; a 1xx leaves it. Release
    // comes last because it destroys c and d.
    if (MSG_IS_BYE(tr->orig_request) && Status(resp) >= 200) Release(c);
}

// Reports a request inside a dialog that got no answer as a request failure without a response. A
// BYE that timed out still releases the call, so a silent peer cannot keep the call alive.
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

// For requests inside a call's dialog, the stack answers a BYE with 200 itself, reports the call
// closed and releases it. Any other request goes to the application as a new message, which it
// answers through the event's tid.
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
        // The 200 is handed to the transaction before Release, so it is already queued when the
        // call record is destroyed.
        if (BuildResponse(req, 200, &ok) == 0) SendServerResponse(tr, ok);
        PushEvent(CallEvent(EXOSIP_CALL_CLOSED, c, d, req, nullptr, tr->transactionid));
        Release(c);
        return;
    }
    PushEvent(CallEvent(EXOSIP_CALL_MESSAGE_NEW, c, d, req, nullptr, tr->transactionid));
}

// Releases a call when its initial INVITE transaction ends after the call finished without our
// BYE, for example after a final failure. A call that sent a BYE is released on the BYE's answer
// or timeout instead. cid 0 marks transactions that belong to no call.
void OnCallTransactionGone(osip_transaction_t* tr, TrContext* ctx) {
    if (ctx->cid <= 0) return;
    Call* c = FindCall(ctx->cid);
    if (c && c->finished && !c->byeSent && c->inviteTid == tr->transactionid) Release(c);
}

// Calls need no refresh of their own; only subscriptions are renewed here.
void RefreshCalls() {
    RefreshSubscriptions();
}

// Does nothing once the ACK has come or the repeats have stopped, because answer is then null.
// Otherwise it serializes the 2xx and sends it raw, outside any transaction. Nothing is sent when
// no host can be read, and the host that osip returned is freed here.
void SendAnswerAgain(CallDialog* d) {
    if (d->answer == nullptr) return;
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
}

// Returns the earliest absolute time (NowMs base) at which ExpireRinging or RetryGlare has work,
// or INT64_MAX when neither does. An unanswered incoming call times out at ringingSinceMs +
// ringTimeoutSec seconds, e.g. 10000 + 60 * 1000 = 70000; a pending glare retry is due at
// glareAtMs.
std::int64_t NextCallTimerMs() {
    std::int64_t next = INT64_MAX;
    for (auto& c : gCalls) {
        if (!c->outgoing && !c->answered && !c->finished && c->ringingSinceMs != 0)
            next =
                std::min<std::int64_t>(next, c->ringingSinceMs + gStack->ringTimeoutSec * 1000LL);
        for (auto& d : c->dialogs)
            if (d->glare != nullptr) next = std::min(next, d->glareAtMs);
    }
    return next;
}

// Unlike the other Next* helpers, this returns a delay from now, not a time. It takes the least of
// each pending 2xx's next repeat and stop time, minus now, which is zero or negative once one is
// due; SleepMs clamps that to 0. INT64_MAX when no 2xx is pending.
std::int64_t NextAnswerRepeatInMs() {
    const std::int64_t now = SteadyMs();
    std::int64_t next = INT64_MAX;
    for (auto& c : gCalls) {
        for (auto& d : c->dialogs) {
            if (d->answer != nullptr)
                next = std::min(next, std::min(d->answerNextMs, d->answerStopMs) - now);
        }
    }
    return next;
}

// Handles each dialog whose re-INVITE got a 491 and whose retry time has come. It sends the same
// body in a new INVITE transaction of that dialog, and glare is cleared first so each 491 causes
// at most one retry. After our BYE, the refused INVITE is dropped instead.
void RetryGlare() {
    const std::int64_t now = NowMs();
    for (auto& c : gCalls) {
        for (auto& d : c->dialogs) {
            if (d->glare == nullptr || now < d->glareAtMs) continue;
            osip_message_t* refused = d->glare;
            d->glare = nullptr;
            osip_message_t* again = nullptr;
            if (!c->byeSent && BuildInDialog(d->d, "INVITE", &again) == 0) {
                // The same offer in a new transaction with the dialog's next CSeq.
                osip_body_t* body = nullptr;
                if (osip_message_get_body(refused, 0, &body) >= 0 && body && body->body) {
                    osip_message_set_body(again, body->body, body->length);
                    if (refused->content_type) {
                        // Any content type already on the new INVITE is freed before the clone
                        // replaces it, so the body and its type stay matched.
                        osip_content_type_free(again->content_type);
                        again->content_type = nullptr;
                        osip_content_type_clone(refused->content_type, &again->content_type);
                    }
                }
                SendClientRequest(again, Ctx(TrKind::Invite, c->cid, d->did));
            }
            // glare was cleared above, so the refused INVITE is owned here and freed on every
            // path.
            osip_message_free(refused);
        }
    }
}

// Declines with 480 each incoming call that has rung for at least ringTimeoutSec. With 60 s, a
// call that started ringing at 10000 expires once NowMs reaches 70000.
void ExpireRinging() {
    const std::int64_t now = NowMs();
    // Transaction ids are collected first because answering a call can release it, and that erases
    // from gCalls while the loop would still be walking it.
    std::vector<int> expired;
    for (auto& c : gCalls) {
        if (c->outgoing || c->answered || c->finished || c->ringingSinceMs == 0) continue;
        if (now - c->ringingSinceMs >= gStack->ringTimeoutSec * 1000LL)
            expired.push_back(c->inviteTid);
    }
    // Nobody answered and no CANCEL came (lost, or the caller is gone): the line must not stay
    // taken. Declined as the application would, which closes and releases the call.
    for (int tid : expired) {
        // When the decline fails, setting ringingSinceMs to 0 takes the call out of ExpireRinging
        // and NextCallTimerMs, so it is not tried again on every pass.
        if (eXosip_call_send_answer(tid, 480, nullptr) != 0) {
            for (auto& c : gCalls)
                if (c->inviteTid == tid) c->ringingSinceMs = 0;  // not ours to answer any more
        }
    }
}

// Handles each dialog whose 2xx still waits for its ACK. It resends the 2xx at doubling intervals
// capped at 4000 ms (e.g. 500, 1000, 2000, 4000, 4000) until answerStopMs, then gives up on that
// dialog. Times are on the SteadyMs base.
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
            SendAnswerAgain(d.get());
            d->answerIntervalMs = std::min(d->answerIntervalMs * 2, 4000);
            d->answerNextMs = now + d->answerIntervalMs;
        }
    }
    // No ACK ever came: the call cannot be used; end it (RFC 3261 13.3.1.4).
    for (Call* c : unacked) {
        PushEvent(CallEvent(EXOSIP_CALL_TIMEOUT, c, nullptr, nullptr, nullptr, 0));
        // The BYE goes on the call's first confirmed dialog, and only if no BYE was sent yet.
        if (CallDialog* d = FirstConfirmed(c); d && !c->byeSent) SendBye(c, d);
    }
}

// Returns the last SDP recorded for the dialog: ours when local is true, the peer's otherwise.
// Empty for an unknown did or when none was recorded.
std::string CallSdp(int did, bool local) {
    CallDialog* d = FindDialog(did);
    if (d == nullptr) return {};
    return local ? d->localSdp : d->remoteSdp;
}

// Destroys every call record without RELEASED events, then the subscriptions; eXosip_quit calls it
// before it frees the transactions.
void FreeCalls() {
    gCalls.clear();
    FreeSubscriptions();
}

}  // namespace sipua
