// Subscriptions: ours (SUBSCRIBE out, NOTIFY in) and the peers' (SUBSCRIBE in, NOTIFY out).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "sipua/testing.h"

namespace sipua {

namespace {

// Caps the credential retries for one subscription; the count goes back to zero on any 2xx answer
// to our SUBSCRIBE.
constexpr int kMaxAuthAttempts = 3;
// Floor for the refresh interval, so a tiny granted Expires cannot make us refresh every tick.
constexpr int kMinRefreshSec = 20;
// Used when a request or answer carries no Expires header.
constexpr int kDefaultExpires = 600;

// One subscription we made: created by the initial send, given a dialog by the first 2xx or
// NOTIFY, and removed once failed, terminated by the notifier or past its closing grace.
struct OutSub {
    int sid = 0;
    // Stays 0 until a dialog exists, and 0 never matches a lookup by dialog id.
    int did = 0;
    osip_dialog_t* d = nullptr;
    // Owned copy, used to rebuild the request with credentials and to carry its Accept headers
    // into refreshes.
    osip_message_t* last = nullptr;  // our last SUBSCRIBE
    std::string callId, fromTag, event;
    int expires = kDefaultExpires;
    // Expires from the 2xx answer; -1 until one arrives, and then the refresh interval uses the
    // requested expires instead.
    int grant = -1;
    // Start of the refresh interval: each successful send resets it.
    std::int64_t sentAtMs = 0;
    // Transaction id of the SUBSCRIBE still awaiting a final answer, 0 when none; refreshes and
    // credential retries wait while it is set.
    int pendingTid = 0;
    int authAttempts = 0;
    // Set by a 3xx-6xx answer or a timeout; together with no pending transaction it makes the next
    // sweep remove the entry.
    bool failed = false;
    // Unsubscribed and told so: kept only to accept the notifier's final NOTIFY.
    bool closing = false;
    // Start of the 32-second window after which a closing subscription is removed even without a
    // final NOTIFY.
    std::int64_t closingSinceMs = 0;
    ~OutSub() {
        if (d) osip_dialog_free(d);
        if (last) osip_message_free(last);
    }
};

// One subscription a peer made to us, created by a SUBSCRIBE without a To tag and found again by
// dialog match, tid or dialog id.
struct InSub {
    int nid = 0;
    int did = 0;
    osip_dialog_t* d = nullptr;
    std::string event;
    int expires = kDefaultExpires;
    // Last SUBSCRIBE time while active; once ended it marks when it ended, starting the 32-second
    // grace before removal.
    std::int64_t refreshedAtMs = 0;
    bool ended = false;
    ~InSub() {
        if (d) osip_dialog_free(d);
    }
};

std::vector<std::unique_ptr<OutSub>> gOut;
std::vector<std::unique_ptr<InSub>> gIn;
// Both counters start at 1 so 0 can mean none in transaction contexts and events.
int gNextSid = 1;
int gNextNid = 1;

OutSub* OutBySid(int sid) {
    for (auto& s : gOut) {
        if (s->sid == sid) return s.get();
    }
    return nullptr;
}
// Closing entries are skipped so the application cannot refresh a subscription it already ended.
OutSub* OutByDid(int did) {
    for (auto& s : gOut) {
        if (s->did == did && did > 0 && !s->closing) return s.get();
    }
    return nullptr;
}
InSub* InByNid(int nid) {
    for (auto& s : gIn) {
        if (s->nid == nid) return s.get();
    }
    return nullptr;
}
InSub* InByDid(int did) {
    for (auto& s : gIn) {
        if (s->did == did && did > 0) return s.get();
    }
    return nullptr;
}

// Destroys the entry, which frees its dialog and last SUBSCRIBE; the pointer is dangling
// afterwards.
void DropOut(OutSub* s) {
    std::erase_if(gOut, [s](const auto& p) { return p.get() == s; });
}

// Returns the value of the first header with that name, or an empty string when absent.
std::string HeaderText(const osip_message_t* m, const char* name) {
    osip_header_t* h = nullptr;
    if (m && osip_message_header_get_byname(m, name, 0, &h) >= 0 && h && h->hvalue)
        return h->hvalue;
    return {};
}

eXosip_event_t* SubEvent(eXosip_event_type_t type, const osip_message_t* req,
                         const osip_message_t* resp, int tid, int sid, int nid, int did) {
    eXosip_event_t* ev = NewEvent(type, req, resp, tid);
    if (ev) {
        ev->sid = sid;
        ev->nid = nid;
        ev->did = did;
    }
    return ev;
}

// Maps an answer's status class to the event the application sees, for example 481 gives
// REQUESTFAILURE and 302 gives REDIRECTED.
eXosip_event_type_t AnswerType(int status) {
    if (status < 200) return EXOSIP_SUBSCRIPTION_PROCEEDING;
    if (status < 300) return EXOSIP_SUBSCRIPTION_ANSWERED;
    if (status < 400) return EXOSIP_SUBSCRIPTION_REDIRECTED;
    if (status < 500) return EXOSIP_SUBSCRIPTION_REQUESTFAILURE;
    if (status < 600) return EXOSIP_SUBSCRIPTION_SERVERFAILURE;
    return EXOSIP_SUBSCRIPTION_GLOBALFAILURE;
}

// Sends `sub` and, only when the send succeeds, keeps a clone as the new last SUBSCRIBE and
// restarts the refresh clock; returns the transaction id or -1.
int SendSubscribe(OutSub* s, osip_message_t* sub) {
    // The application may have added its own Expires or Event; the last one is what it meant.
    KeepLastHeader(sub, "expires");
    KeepLastHeader(sub, "event");
    // The clone is made before sending so a failed clone stops before anything goes out.
    osip_message_t* copy = nullptr;
    if (osip_message_clone(sub, &copy) != 0) {
        osip_message_free(sub);
        return -1;
    }
    auto ctx = std::make_unique<TrContext>(TrContext{TrKind::Subscribe});
    ctx->sid = s->sid;
    ctx->did = s->did;
    int tid = SendClientRequest(sub, std::move(ctx));
    if (tid <= 0) {
        osip_message_free(copy);
        return -1;
    }
    if (s->last) osip_message_free(s->last);
    s->last = copy;
    // Expires is read back from what was sent, falling back to the previous value when the header
    // is absent.
    s->expires = HeaderInt(copy, "expires", s->expires);
    s->pendingTid = tid;
    s->sentAtMs = NowMs();
    s->failed = false;
    return tid;
}

// Builds an in-dialog SUBSCRIBE with the same Event and requested Expires and the Accept headers
// of the last one; null when there is no dialog yet.
osip_message_t* BuildRefresh(OutSub* s) {
    osip_message_t* m = nullptr;
    if (s->d == nullptr || BuildInDialog(s->d, "SUBSCRIBE", &m) != 0) return nullptr;
    osip_message_set_header(m, "Event", s->event.c_str());
    osip_message_set_header(m, "Expires", std::to_string(s->expires).c_str());
    for (int i = 0; s->last && i < osip_list_size(&s->last->accepts); ++i) {
        osip_accept_t* a = nullptr;
        osip_accept_clone(static_cast<osip_accept_t*>(osip_list_get(&s->last->accepts, i)), &a);
        if (a) osip_list_add(&m->accepts, a, -1);
    }
    return m;
}

// Creates a server transaction for an incoming request and hands it the event; on init failure the
// event is freed. The context is attached to the transaction as its instance.
osip_transaction_t* NewNist(osip_event_t* evt, TrKind kind, int sid, int nid, int did) {
    osip_transaction_t* tr = nullptr;
    if (osip_transaction_init(&tr, NIST, gStack->osip, evt->sip) != 0) {
        osip_event_free(evt);
        return nullptr;
    }
    auto* ctx = new TrContext{kind};
    ctx->sid = sid;
    ctx->nid = nid;
    ctx->did = did;
    ctx->createdMs = NowMs();
    osip_transaction_set_your_instance(tr, ctx);
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    return tr;
}

// Matches a NOTIFY to our subscription by Call-ID and by its To tag equal to our From tag; false
// means no subscription owns it.
bool HandleNotify(osip_event_t* evt) {
    osip_message_t* req = evt->sip;
    std::string toTag = TagOf(req->to);
    OutSub* s = nullptr;
    for (auto& o : gOut) {
        if (o->callId == (req->call_id->number ? req->call_id->number : "") &&
            o->fromTag == toTag) {
            s = o.get();
            break;
        }
    }
    if (s == nullptr) return false;
    if (s->closing) {
        // The application has already been told the subscription ended: accept quietly.
        int reason = 0;
        bool terminated = SubscriptionState(req, &reason) == EXOSIP_SUBCRSTATE_TERMINATED;
        if (osip_transaction_t* tr = NewNist(evt, TrKind::InNotify, s->sid, 0, s->did)) {
            osip_message_t* ok = nullptr;
            if (BuildResponse(req, 200, &ok) == 0) SendServerResponse(tr, ok);
        }
        if (terminated) DropOut(s);
        return true;
    }
    if (s->d == nullptr) {
        // The NOTIFY came before the 2xx: the dialog starts from it.
        osip_dialog_t* d = nullptr;
        // Our side's CSeq is taken from the SUBSCRIBE we sent, so later in-dialog requests
        // continue from it.
        if (osip_dialog_init_as_uac_with_remote_request(&d, req, CSeqNumber(s->last)) != 0) {
            return false;
        }
        s->d = d;
        s->did = NextDialogId();
    } else {
        // Tracks the notifier's CSeq in the existing dialog.
        s->d->remote_cseq = CSeqNumber(req);
    }
    // Ids are copied here because the entry may be dropped below.
    int sid = s->sid, did = s->did;
    int reason = 0;
    int state = SubscriptionState(req, &reason);
    osip_transaction_t* tr = NewNist(evt, TrKind::InNotify, sid, 0, did);
    if (tr == nullptr) return true;
    osip_message_t* ok = nullptr;
    if (BuildResponse(req, 200, &ok) == 0) SendServerResponse(tr, ok);
    eXosip_event_t* ev =
        SubEvent(EXOSIP_SUBSCRIPTION_NOTIFY, req, nullptr, tr->transactionid, sid, 0, did);
    if (ev) {
        ev->ss_status = state;
        ev->ss_reason = reason;
    }
    PushEvent(ev);
    // A terminated NOTIFY also releases the subscription and removes our record, so later NOTIFYs
    // in it find nothing.
    if (state == EXOSIP_SUBCRSTATE_TERMINATED) {
        PushEvent(SubEvent(EXOSIP_SUBSCRIPTION_RELEASED, nullptr, nullptr, 0, sid, 0, did));
        DropOut(s);
    }
    return true;
}

// A SUBSCRIBE with a To tag must match an existing dialog of ours; without one it starts a new
// subscription answered by the application through its transaction id.
bool HandleSubscribe(osip_event_t* evt) {
    osip_message_t* req = evt->sip;
    InSub* s = nullptr;
    if (!TagOf(req->to).empty()) {
        for (auto& i : gIn) {
            if (osip_dialog_match_as_uas(i->d, req) == 0) {
                s = i.get();
                break;
            }
        }
        if (s == nullptr) return false;  // 481 from the dialog layer
        s->d->remote_cseq = CSeqNumber(req);
    } else {
        auto in = std::make_unique<InSub>();
        osip_message_t* shape = nullptr;
        osip_dialog_t* d = nullptr;
        // The 202 here only shapes the dialog and is never sent; the application builds the real
        // answer.
        if (BuildResponse(req, 202, &shape) == 0) {
            // osip2 takes the dialog's route set from the response's Record-Route.
            for (int i = 0; i < osip_list_size(&req->record_routes); ++i) {
                osip_record_route_t* rr = nullptr;
                osip_record_route_clone(
                    static_cast<osip_record_route_t*>(osip_list_get(&req->record_routes, i)), &rr);
                if (rr) osip_list_add(&shape->record_routes, rr, -1);
            }
        }
        if (shape == nullptr || osip_dialog_init_as_uas(&d, req, shape) != 0) {
            if (shape) osip_message_free(shape);
            // Without a dialog the event is freed and reported handled.
            osip_event_free(evt);
            return true;
        }
        osip_message_free(shape);
        in->d = d;
        in->nid = gNextNid++;
        in->did = NextDialogId();
        in->event = HeaderText(req, "event");
        gIn.push_back(std::move(in));
        s = gIn.back().get();
    }
    // Each SUBSCRIBE restarts the expiry clock with its own Expires, default 600.
    s->expires = HeaderInt(req, "expires", kDefaultExpires);
    s->refreshedAtMs = NowMs();
    int nid = s->nid, did = s->did;
    // Expires 0 is an unsubscribe: the application gets NEW with a terminated state and then
    // RELEASED.
    bool ending = s->expires == 0;
    osip_transaction_t* tr = NewNist(evt, TrKind::InSubscribe, 0, nid, did);
    if (tr == nullptr) return true;
    eXosip_event_t* ev =
        SubEvent(EXOSIP_IN_SUBSCRIPTION_NEW, req, nullptr, tr->transactionid, 0, nid, did);
    if (ev) ev->ss_status = ending ? EXOSIP_SUBCRSTATE_TERMINATED : EXOSIP_SUBCRSTATE_ACTIVE;
    PushEvent(ev);
    if (ending) {
        s->ended = true;
        PushEvent(SubEvent(EXOSIP_IN_SUBSCRIPTION_RELEASED, nullptr, nullptr, 0, 0, nid, did));
    }
    return true;
}

}  // namespace

// Returns false for other methods and for requests no subscription claims.
bool DispatchSubscriptionRequest(osip_event_t* evt) {
    osip_message_t* req = evt->sip;
    if (MSG_IS_NOTIFY(req)) return HandleNotify(evt);
    if (MSG_IS_SUBSCRIBE(req)) return HandleSubscribe(evt);
    return false;
}

void OnSubscriptionClientAnswer(osip_transaction_t* tr, TrContext* ctx,
                                const osip_message_t* resp) {
    // Only answers to our SUBSCRIBEs change state.
    if (ctx->kind != TrKind::Subscribe) return;  // answers to our NOTIFYs need nothing
    OutSub* s = OutBySid(ctx->sid);
    if (s == nullptr) return;
    int status = Status(resp);
    // Only the final answer to the pending transaction clears it; a late answer to an older
    // SUBSCRIBE leaves the current one waiting.
    if (status >= 200 && s->pendingTid == tr->transactionid) s->pendingTid = 0;
    if (status >= 200 && status < 300) {
        if (s->d == nullptr) {
            osip_dialog_t* d = nullptr;
            if (osip_dialog_init_as_uac(&d, const_cast<osip_message_t*>(resp)) == 0) {
                s->d = d;
                s->did = NextDialogId();
            }
        }
        // The granted time falls back to what we asked for when the 2xx has no Expires.
        s->grant = HeaderInt(resp, "expires", s->expires);
        s->authAttempts = 0;
    } else if (status >= 300) {
        s->failed = true;
    }
    PushEvent(
        SubEvent(AnswerType(status), tr->orig_request, resp, tr->transactionid, s->sid, 0, s->did));
    // Default 1 keeps a SUBSCRIBE without Expires from counting as an unsubscribe; only an
    // explicit 0 starts closing.
    if (status >= 200 && status < 300 && HeaderInt(tr->orig_request, "expires", 1) == 0) {
        PushEvent(SubEvent(EXOSIP_SUBSCRIPTION_RELEASED, nullptr, nullptr, 0, s->sid, 0, s->did));
        // The notifier still sends a final NOTIFY, which deserves a 200 rather than a 481.
        s->closing = true;
        s->closingSinceMs = NowMs();
    }
}

void OnSubscriptionClientTimeout(osip_transaction_t* tr, TrContext* ctx) {
    if (ctx->kind != TrKind::Subscribe) return;
    OutSub* s = OutBySid(ctx->sid);
    if (s == nullptr) return;
    if (s->pendingTid == tr->transactionid) s->pendingTid = 0;
    s->failed = true;
    PushEvent(SubEvent(EXOSIP_SUBSCRIPTION_NOANSWER, tr->orig_request, nullptr, tr->transactionid,
                       s->sid, 0, s->did));
}

void OnSubscriptionServerRequest(osip_transaction_t*, TrContext*) {}

// Resends the last SUBSCRIBE with credentials for a 401 or 407, only when nothing else is pending
// and fewer than three attempts were made; returns 0 when resent, -1 otherwise.
int SubscriptionDefaultAction(eXosip_event_t* je) {
    int status = Status(je->response);
    OutSub* s = OutBySid(je->sid);
    if (s == nullptr || s->last == nullptr || (status != 401 && status != 407) ||
        s->pendingTid != 0 || s->authAttempts >= kMaxAuthAttempts) {
        return -1;
    }
    osip_message_t* m = nullptr;
    if (osip_message_clone(s->last, &m) != 0) return -1;
    // Inside a dialog the CSeq comes from the dialog counter so it stays ordered with refreshes;
    // before a dialog the cloned request's own CSeq is raised.
    if (s->d) {
        ++s->d->local_cseq;
        std::string cseq = std::to_string(s->d->local_cseq);
        osip_free(m->cseq->number);
        m->cseq->number = osip_strdup(cseq.c_str());
    } else {
        BumpCSeq(m);
    }
    ResetTopVia(m);
    if (AddCredentials(m, je->response) != 0) {
        osip_message_free(m);
        return -1;
    }
    ++s->authAttempts;
    return SendSubscribe(s, m) > 0 ? 0 : -1;
}

namespace {

// Seconds between our refreshes of an answered subscription.
int RefreshInterval(const OutSub& s) {
    int grant = s.grant > 0 ? s.grant : s.expires;
    // Refreshes a tenth of the grant early, at least 5 seconds early, never sooner than 20
    // seconds: 600 gives 540, 30 gives 25, and 20 gives 15, raised to 20.
    return std::max(grant - std::max(grant / 10, 5), kMinRefreshSec);
}

}  // namespace

// Periodic sweep: removes finished outgoing entries, refreshes due ones and expires incoming ones
// that were not refreshed in time.
void RefreshSubscriptions() {
    std::int64_t now = NowMs();
    std::erase_if(gOut, [now](const auto& s) {
        // A failed entry is kept while a transaction is still pending so its answer can still find
        // it.
        return (s->failed && s->pendingTid == 0) || (s->closing && now - s->closingSinceMs > 32000);
    });
    for (auto& s : gOut) {
        // No refresh without a dialog, while a SUBSCRIBE is outstanding, or for an unsubscribe.
        if (s->closing || s->d == nullptr || s->pendingTid != 0 || s->expires <= 0) continue;
        if (now - s->sentAtMs < RefreshInterval(*s) * 1000LL) continue;
        if (osip_message_t* m = BuildRefresh(s.get())) SendSubscribe(s.get(), m);
    }
    for (auto& s : gIn) {
        // An incoming subscription ends once its Expires elapses without a new SUBSCRIBE;
        // refreshedAtMs then starts the grace period.
        if (!s->ended && s->expires > 0 && now - s->refreshedAtMs > s->expires * 1000LL) {
            s->ended = true;
            s->refreshedAtMs = now;
            PushEvent(
                SubEvent(EXOSIP_IN_SUBSCRIPTION_RELEASED, nullptr, nullptr, 0, 0, s->nid, s->did));
        }
    }
    // Ended ones stay a little, so their last answer and NOTIFY can still be built.
    std::erase_if(gIn, [now](const auto& s) { return s->ended && now - s->refreshedAtMs > 32000; });
}

// Returns the earliest time RefreshSubscriptions has work, INT64_MAX when none; each time matches
// a sweep condition.
std::int64_t NextSubscriptionWorkMs() {
    std::int64_t next = INT64_MAX;
    auto at = [&next](std::int64_t t) { next = std::min(next, t); };
    for (auto& s : gOut) {
        // Zero asks for an immediate sweep to remove the failed entry.
        if (s->failed && s->pendingTid == 0) at(0);
        if (s->closing) {
            // One millisecond past 32000 so the strict comparison in the sweep is already true on
            // waking.
            at(s->closingSinceMs + 32001);
        } else if (s->d != nullptr && s->pendingTid == 0 && s->expires > 0) {
            at(s->sentAtMs + RefreshInterval(*s) * 1000LL);
        }
    }
    for (auto& s : gIn) {
        if (!s->ended && s->expires > 0) at(s->refreshedAtMs + s->expires * 1000LL + 1);
        if (s->ended) at(s->refreshedAtMs + 32001);
    }
    return next;
}

// Destroying the entries frees their dialogs and stored messages.
void FreeSubscriptions() {
    gOut.clear();
    gIn.clear();
}

}  // namespace sipua

using namespace sipua;

namespace {

// Finds the incoming subscription behind a server SUBSCRIBE transaction; trOut is written only
// when the transaction has that kind.
InSub* InByTid(int tid, osip_transaction_t** trOut) {
    osip_transaction_t* tr = FindTransaction(tid);
    TrContext* ctx = tr ? ContextOf(tr) : nullptr;
    if (ctx == nullptr || ctx->kind != TrKind::InSubscribe) return nullptr;
    *trOut = tr;
    return InByNid(ctx->nid);
}

}  // namespace

extern "C" {

int eXosip_subscribe_build_initial_request(osip_message_t** subscribe, const char* to,
                                           const char* from, const char* route, const char* event,
                                           int expires) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (subscribe) *subscribe = nullptr;
    // Expires 0 is allowed, making an unsubscribe request.
    if (event == nullptr || event[0] == '\0' || expires < 0) return -1;
    if (BuildRequest(subscribe, "SUBSCRIBE", to, from, route) != 0) return -1;
    osip_message_t* m = *subscribe;
    osip_message_set_contact(m, ContactFor(m->from, HostOfTarget(m)).c_str());
    osip_message_set_header(m, "Event", event);
    osip_message_set_header(m, "Expires", std::to_string(expires).c_str());
    return 0;
}

int eXosip_subscribe_send_initial_request(osip_message_t* subscribe) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (gStack == nullptr || subscribe == nullptr || !MSG_IS_SUBSCRIBE(subscribe)) {
        if (subscribe) osip_message_free(subscribe);
        return -1;
    }
    // The id is taken now but the counter advances only after a successful send, so a failed
    // attempt does not use up a number.
    auto s = std::make_unique<OutSub>();
    s->sid = gNextSid;
    s->callId = subscribe->call_id && subscribe->call_id->number ? subscribe->call_id->number : "";
    s->fromTag = TagOf(subscribe->from);
    s->event = HeaderText(subscribe, "event");
    OutSub* raw = s.get();
    gOut.push_back(std::move(s));
    if (SendSubscribe(raw, subscribe) <= 0) {
        // SendSubscribe does not reorder gOut, so the back is still the entry just pushed.
        gOut.pop_back();
        return -1;
    }
    ++gNextSid;
    return raw->sid;
}

int eXosip_subscribe_build_refresh_request(int did, osip_message_t** sub) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (sub) *sub = nullptr;
    OutSub* s = OutByDid(did);
    if (s == nullptr || sub == nullptr) return -1;
    *sub = BuildRefresh(s);
    return *sub ? 0 : -1;
}

int eXosip_subscribe_send_refresh_request(int did, osip_message_t* sub) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    OutSub* s = OutByDid(did);
    if (s == nullptr || sub == nullptr) {
        if (sub) osip_message_free(sub);
        return -1;
    }
    return SendSubscribe(s, sub) > 0 ? 0 : -1;
}

int eXosip_insubscription_build_answer(int tid, int status, osip_message_t** answer) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (answer) *answer = nullptr;
    osip_transaction_t* tr = nullptr;
    InSub* s = InByTid(tid, &tr);
    if (s == nullptr || answer == nullptr || tr->orig_request == nullptr || status < 101 ||
        status > 699) {
        return -1;
    }
    if (BuildResponse(tr->orig_request, status, answer) != 0) return -1;
    // The answer carries the dialog's local tag so it agrees with the dialog created for this
    // subscription.
    SetTag((*answer)->to, s->d->local_tag);
    // Only success and provisional answers get a Contact and the Expires the peer asked for.
    if (status < 300) {
        std::string host = s->d->remote_uri && s->d->remote_uri->url && s->d->remote_uri->url->host
                               ? s->d->remote_uri->url->host
                               : "";
        osip_message_set_contact(*answer, ContactFor((*answer)->to, host).c_str());
        osip_message_set_header(*answer, "Expires", std::to_string(s->expires).c_str());
    }
    return 0;
}

int eXosip_insubscription_send_answer(int tid, int status, osip_message_t* answer) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    osip_transaction_t* tr = nullptr;
    InSub* s = InByTid(tid, &tr);
    TrContext* ctx = tr ? ContextOf(tr) : nullptr;
    // A second answer on the same transaction is refused and its message freed.
    if (s == nullptr || ctx->answered) {
        if (answer) osip_message_free(answer);
        return -1;
    }
    // A null answer asks for a default one built from the status.
    if (answer == nullptr && eXosip_insubscription_build_answer(tid, status, &answer) != 0) {
        return -1;
    }
    // A rejecting final answer ends the subscription, so the sweep removes it after the grace
    // period.
    if (answer->status_code >= 300) s->ended = true;
    return SendServerResponse(tr, answer);
}

int eXosip_insubscription_build_notify(int did, int subscription_status, int subscription_reason,
                                       osip_message_t** request) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (request) *request = nullptr;
    InSub* s = InByDid(did);
    if (s == nullptr || request == nullptr || BuildInDialog(s->d, "NOTIFY", request) != 0) {
        return -1;
    }
    // Indexed by the reason value, so the order must follow the reason constants from 0 to
    // NORESOURCE; other values give terminated with no reason.
    static const char* const kReasons[] = {"deactivated", "probation", "rejected",
                                           "timeout",     "giveup",    "noresource"};
    std::string state;
    if (subscription_status == EXOSIP_SUBCRSTATE_PENDING) {
        state = "pending;expires=" + std::to_string(s->expires);
    } else if (subscription_status == EXOSIP_SUBCRSTATE_ACTIVE) {
        state = "active;expires=" + std::to_string(s->expires);
    } else {
        state = "terminated";
        if (subscription_reason >= 0 && subscription_reason <= NORESOURCE) {
            state += std::string(";reason=") + kReasons[subscription_reason];
        }
    }
    osip_message_set_header(*request, "Subscription-State", state.c_str());
    // Falls back to "presence" when the peer's SUBSCRIBE carried no Event.
    osip_message_set_header(*request, "Event", s->event.empty() ? "presence" : s->event.c_str());
    return 0;
}

int eXosip_insubscription_send_request(int did, osip_message_t* request) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    InSub* s = InByDid(did);
    if (s == nullptr || request == nullptr) {
        if (request) osip_message_free(request);
        return -1;
    }
    // An Event header is added only when the application supplied none.
    if (HeaderText(request, "event").empty()) {
        osip_message_set_header(request, "Event", s->event.empty() ? "presence" : s->event.c_str());
    }
    auto ctx = std::make_unique<TrContext>(TrContext{TrKind::OutNotify});
    ctx->nid = s->nid;
    ctx->did = s->did;
    return SendClientRequest(request, std::move(ctx)) > 0 ? 0 : -1;
}

}  // extern "C"
