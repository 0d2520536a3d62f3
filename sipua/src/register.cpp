// Registrations: REGISTER building, answers, automatic refresh and keep-alives.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "internal.h"
#include "sipua/testing.h"

namespace sipua {

namespace {

constexpr int kMinRefreshSec = 20;
constexpr int kMaxAuthAttempts = 3;

void SyncPublic(Registration* r) {
    r->pub.r_aor = r->aor.data();
    r->pub.r_registrar = r->registrar.data();
    r->pub.r_contact = r->contact.data();
}

bool ParsesAsUri(const std::string& text) {
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != 0) return false;
    bool ok = osip_uri_parse(uri, text.c_str()) == 0 && uri->host != nullptr;
    osip_uri_free(uri);
    return ok;
}

osip_message_t* BuildFresh(Registration* r) {
    osip_message_t* m = nullptr;
    if (BuildRequest(&m, "REGISTER", r->aor.c_str(), r->aor.c_str(), nullptr,
                     r->registrar.c_str()) != 0) {
        return nullptr;
    }
    if (r->callId.empty()) {
        char* text = nullptr;
        if (osip_call_id_to_str(m->call_id, &text) == 0 && text) r->callId = text;
        osip_free(text);
    } else {
        osip_call_id_free(m->call_id);
        m->call_id = nullptr;
        osip_message_set_call_id(m, r->callId.c_str());
    }
    if (r->contact.empty()) {
        std::string ip = LocalIpToward(HostOfTarget(m));
        std::string user = UriUser(m->from->url);
        char contact[512];
        std::snprintf(contact, sizeof(contact), "<sip:%s%s%s:%d>", user.c_str(),
                      user.empty() ? "" : "@", ip.c_str(), gStack->port);
        r->contact = contact;
        SyncPublic(r);
    }
    osip_message_set_contact(m, r->contact.c_str());
    return m;
}

// The next REGISTER of a registration: a copy of the last one sent (keeping the application's
// own headers) with the next CSeq, a new branch and the given expiry.
osip_message_t* BuildNext(Registration* r, int expires) {
    osip_message_t* m = nullptr;
    if (r->last != nullptr) {
        if (osip_message_clone(r->last, &m) != 0) return nullptr;
        ResetTopVia(m);
        StripCredentials(m);
    } else {
        m = BuildFresh(r);
        if (m == nullptr) return nullptr;
    }
    ++r->cseq;
    char cseq[32];
    std::snprintf(cseq, sizeof(cseq), "%d", r->cseq);
    osip_free(m->cseq->number);
    m->cseq->number = osip_strdup(cseq);
    char value[16];
    std::snprintf(value, sizeof(value), "%d", expires);
    SetHeader(m, "Expires", value);
    osip_message_force_update(m);
    return m;
}

Registration* FindByAorAndRegistrar(const char* aor, const char* registrar) {
    for (auto& r : gStack->regs) {
        if (r->aor == aor && r->registrar == registrar) return r.get();
    }
    return nullptr;
}

// Time before the end of `seconds` that a refresh starts: 10 % of it and at least 5 s, and, where
// it fits in half of it, room for one lost attempt (a transaction timeout) and one retry, so that
// a short outage does not let the binding lapse.
int RefreshMargin(int seconds) {
    const int lostAttempt = 32 + gStack->registerRetrySec;
    return std::max({seconds / 10, 5, std::min(seconds / 2, lostAttempt)});
}

// Seconds from the last REGISTER to its refresh: before the grant runs out, never later than the
// application's period allows, never more often than every 20 s.
int RefreshInterval(const Registration* r) {
    int period = r->pub.r_reg_period > 0 ? r->pub.r_reg_period : r->expiresSent;
    int interval = period - RefreshMargin(period);
    if (r->grant > 0) interval = std::min(interval, r->grant - RefreshMargin(r->grant));
    return std::max(interval, kMinRefreshSec);
}

// After a failure: tried again after base * 2^(failures - 1) seconds, capped at 30 minutes, of
// which a random 50 to 100 % (RFC 5626 4.5), so that phones do not come back all at once.
void ScheduleRetry(Registration* r) {
    ++r->failures;
    const std::int64_t base = gStack->registerRetrySec * 1000LL;
    const std::int64_t wait =
        std::min<std::int64_t>(1800 * 1000LL, base << std::min(r->failures - 1, 16));
    std::uniform_int_distribution<std::int64_t> jitter(wait / 2, wait);
    r->retryAtMs = NowMs() + jitter(gStack->rng);
}

// Retry-After beyond this is taken as this: a registrar must not keep us away for days.
constexpr int kMaxRetryAfterSec = 1800;

// The host the registrar saw us send from (received of our Via): a registrar that rewrites
// Contacts for NAT lists our binding there. "" when it did not say.
std::string SeenFrom(const osip_message_t* resp) {
    auto* via = static_cast<osip_via_t*>(osip_list_get(&resp->vias, 0));
    osip_generic_param_t* received = nullptr;
    if (via == nullptr ||
        osip_via_param_get_byname(via, const_cast<char*>("received"), &received) != 0 ||
        received == nullptr || received->gvalue == nullptr)
        return {};
    return received->gvalue;
}

// A binding in the registrar's answer is ours when it names our Contact's user at our host, or at
// the host the registrar saw us at. Ports are not compared: registrars and fixtures rewrite them.
bool SameBinding(const osip_contact_t* ours, const osip_contact_t* theirs,
                 const std::string& seen) {
    if (ours == nullptr || theirs == nullptr || ours->url == nullptr || theirs->url == nullptr ||
        ours->url->host == nullptr || theirs->url->host == nullptr)
        return false;
    const osip_uri_t* a = ours->url;
    const osip_uri_t* b = theirs->url;
    const std::string userA = a->username ? a->username : "",
                      userB = b->username ? b->username : "";
    if (userA != userB) return false;
    return osip_strcasecmp(a->host, b->host) == 0 ||
           (!seen.empty() && osip_strcasecmp(seen.c_str(), b->host) == 0);
}

osip_contact_t* OurContact(const Registration* r) {
    osip_contact_t* c = nullptr;
    if (r->last == nullptr || osip_message_get_contact(r->last, 0, &c) < 0) return nullptr;
    return c;
}

// The seconds a 2xx grants our binding: its expires parameter, else the Expires header, else the
// first binding's. 0 when the answer lists bindings (Contacts with expires) but none of ours: then
// we are not bound. A Contact without expires may be the server's own, and says nothing.
int GrantOf(const Registration* r, const osip_message_t* resp) {
    const osip_contact_t* ours = OurContact(r);
    const std::string seen = SeenFrom(resp);
    int firstContact = -1;
    bool oursListed = false, bindingsListed = false;
    for (int i = 0; i < osip_list_size(&resp->contacts); ++i) {
        auto* c = static_cast<osip_contact_t*>(osip_list_get(&resp->contacts, i));
        const bool mine = SameBinding(ours, c, seen);
        oursListed = oursListed || mine;
        osip_generic_param_t* p = nullptr;
        if (osip_contact_param_get_byname(c, const_cast<char*>("expires"), &p) != 0 || !p ||
            !p->gvalue) {
            continue;
        }
        bindingsListed = true;
        int v = std::atoi(p->gvalue);
        if (i == 0) firstContact = v;
        if (mine) return v;
    }
    if (bindingsListed && ours != nullptr && !oursListed) return 0;
    int header = HeaderInt(resp, "expires", -1);
    if (header >= 0) return header;
    return firstContact;
}

// The delta-seconds of a Retry-After ("120 (busy);duration=60"), -1 when there is none.
int RetryAfterSec(const osip_message_t* resp) {
    osip_header_t* h = nullptr;
    if (osip_message_header_get_byname(resp, "retry-after", 0, &h) < 0 || h == nullptr ||
        h->hvalue == nullptr)
        return -1;
    const char* v = h->hvalue;
    while (*v == ' ' || *v == '\t') ++v;
    if (*v < '0' || *v > '9') return -1;
    long seconds = 0;
    for (; *v >= '0' && *v <= '9'; ++v)
        seconds = std::min<long>(seconds * 10 + (*v - '0'), 1L << 30);
    return static_cast<int>(std::min<long>(seconds, kMaxRetryAfterSec));
}

int Send(Registration* r, osip_message_t* reg) {
    osip_message_t* copy = nullptr;
    if (osip_message_clone(reg, &copy) != 0) {
        osip_message_free(reg);
        return -1;
    }
    auto ctx = std::make_unique<TrContext>(TrContext{TrKind::Register});
    ctx->rid = r->pub.r_id;
    int expires = HeaderInt(reg, "expires", r->expiresSent);
    int tid = SendClientRequest(reg, std::move(ctx));
    if (tid <= 0) {
        osip_message_free(copy);
        return -1;
    }
    if (r->last) osip_message_free(r->last);
    r->last = copy;
    r->pendingTid = tid;
    r->expiresSent = expires;
    r->cseq = std::max(r->cseq, CSeqNumber(copy));
    r->sentAtMs = NowMs();
    if (osip_transaction_t* tr = FindTransaction(tid); tr && tr->nict_context) {
        r->destHost = tr->nict_context->destination ? tr->nict_context->destination : "";
        r->destPort = tr->nict_context->port;
    }
    return 0;
}

}  // namespace

Registration* FindRegistration(int rid) {
    if (gStack == nullptr) return nullptr;
    for (auto& r : gStack->regs) {
        if (r->pub.r_id == rid) return r.get();
    }
    return nullptr;
}

// A REGISTER sent while an older one was under way speaks for the registration from then on: the
// older one's outcome (a challenge, a refusal of old credentials) is no longer news.
static bool Superseded(const Registration* r, const osip_transaction_t* tr) {
    return r->pendingTid != 0 && r->pendingTid != tr->transactionid;
}

void OnRegisterAnswer(osip_transaction_t* tr, TrContext* ctx, const osip_message_t* resp) {
    int status = Status(resp);
    if (status < 200) return;  // provisional answers are not reported for registrations
    Registration* r = FindRegistration(ctx->rid);
    if (r == nullptr || Superseded(r, tr)) return;
    if (r->pendingTid == tr->transactionid) r->pendingTid = 0;
    eXosip_event_type_t type = EXOSIP_REGISTRATION_FAILURE;
    const int grant = status < 300 ? GrantOf(r, resp) : -1;
    // A 2xx that drops our binding (expires=0) or lists only others' leaves us unregistered.
    const bool unbound = status < 300 && r->expiresSent > 0 && grant == 0;
    if (status < 300 && !unbound) {
        type = EXOSIP_REGISTRATION_SUCCESS;
        r->grant = grant;
        r->authAttempts = 0;
        r->failures = 0;
        r->retryAtMs = 0;
        r->notBeforeMs = 0;
    } else {
        r->grant = -1;
        // A challenge is answered at once (eXosip_default_action), which clears this again.
        if (r->expiresSent > 0) ScheduleRetry(r);
        const int retryAfter =
            status == 500 || status == 503 || status == 480 ? RetryAfterSec(resp) : -1;
        if (retryAfter > 0 && r->expiresSent > 0) {
            r->notBeforeMs = NowMs() + retryAfter * 1000LL;
            r->retryAtMs = std::max(r->retryAtMs, r->notBeforeMs);
        }
    }
    eXosip_event_t* ev = NewEvent(type, tr->orig_request, resp, tr->transactionid);
    if (ev) {
        ev->rid = r->pub.r_id;
        if (unbound) std::snprintf(ev->textinfo, sizeof(ev->textinfo), "Registrar kept no binding");
    }
    PushEvent(ev);
}

void OnRegisterTimeout(osip_transaction_t* tr, TrContext* ctx) {
    Registration* r = FindRegistration(ctx->rid);
    if (r == nullptr || Superseded(r, tr)) return;
    if (r->pendingTid == tr->transactionid) r->pendingTid = 0;
    r->grant = -1;
    if (r->expiresSent > 0) ScheduleRetry(r);
    eXosip_event_t* ev =
        NewEvent(EXOSIP_REGISTRATION_FAILURE, tr->orig_request, nullptr, tr->transactionid);
    if (ev) {
        ev->rid = r->pub.r_id;
        std::snprintf(ev->textinfo, sizeof(ev->textinfo), "Registration timed out");
    }
    PushEvent(ev);
}

void OnTransactionGone(osip_transaction_t* tr, TrContext* ctx) {
    if (Registration* r = FindRegistration(ctx->rid); r && r->pendingTid == tr->transactionid) {
        r->pendingTid = 0;
    }
}

int RetryRegistrationWithAuth(int rid, const osip_message_t* challenge) {
    Registration* r = FindRegistration(rid);
    if (r == nullptr || r->last == nullptr || r->pendingTid != 0) return -1;
    if (r->authAttempts >= kMaxAuthAttempts) return -1;
    osip_message_t* m = BuildNext(r, r->expiresSent);
    if (m == nullptr) return -1;
    if (AddCredentials(m, challenge) != 0) {
        osip_message_free(m);
        return -1;
    }
    ++r->authAttempts;
    return Send(r, m);
}

// One datagram per registrar address and interval, however many registrations share it.
void SendKeepAlives() {
    if (gStack->keepAliveSec <= 0) return;
    const std::int64_t now = NowMs();
    const std::int64_t interval = gStack->keepAliveSec * 1000LL;
    std::set<KeepAliveDest> live;
    for (auto& r : gStack->regs) {
        if (r->expiresSent > 0 && !r->destHost.empty()) live.emplace(r->destHost, r->destPort);
    }
    auto& next = gStack->keepAliveAtMs;
    std::erase_if(next, [&](const auto& entry) { return live.count(entry.first) == 0; });
    for (const KeepAliveDest& dest : live) {
        std::int64_t& at = next[dest];  // 0 for a registrar seen for the first time
        if (at != 0 && now < at && at - now <= interval) continue;
        if (at != 0) SendRaw(dest.first, dest.second, "\r\n\r\n", 4);
        at = now + interval;
    }
}

std::int64_t NextKeepAliveMs() {
    if (gStack->keepAliveSec <= 0) return INT64_MAX;
    std::int64_t next = INT64_MAX;
    for (const auto& entry : gStack->keepAliveAtMs) next = std::min(next, entry.second);
    return next;
}

}  // namespace sipua

using namespace sipua;

extern "C" {

int eXosip_register_build_initial_register(const char* from, const char* proxy, const char* contact,
                                           int expires, osip_message_t** reg) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (reg) *reg = nullptr;
    if (gStack == nullptr || reg == nullptr || from == nullptr || proxy == nullptr ||
        from[0] == '\0' || proxy[0] == '\0' || expires < 0) {
        return -1;
    }
    if (Registration* r = FindByAorAndRegistrar(from, proxy)) {
        *reg = BuildNext(r, expires);
        if (*reg == nullptr) return -1;
        r->pub.r_reg_period = expires;
        return r->pub.r_id;
    }
    if (!ParsesAsUri(proxy)) return -1;
    auto r = std::make_unique<Registration>();
    r->aor = from;
    r->registrar = proxy;
    r->contact = contact ? contact : "";
    r->pub.r_id = gStack->nextRid;
    r->pub.r_reg_period = expires;
    SyncPublic(r.get());
    *reg = BuildNext(r.get(), expires);
    if (*reg == nullptr) return -1;
    ++gStack->nextRid;
    gStack->regs.push_back(std::move(r));
    return gStack->regs.back()->pub.r_id;
}

int eXosip_register_build_register(int rid, int expires, osip_message_t** reg) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (reg) *reg = nullptr;
    Registration* r = FindRegistration(rid);
    if (r == nullptr || reg == nullptr || expires < 0) return -1;
    *reg = BuildNext(r, expires);
    return *reg ? 0 : -1;
}

int eXosip_register_send_register(int rid, osip_message_t* reg) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    Registration* r = FindRegistration(rid);
    if (r == nullptr) {
        if (reg) osip_message_free(reg);
        return -1;
    }
    if (reg == nullptr) {
        reg = BuildNext(r, r->expiresSent >= 0 ? r->expiresSent : r->pub.r_reg_period);
        if (reg == nullptr) return -1;
    }
    r->authAttempts = 0;
    return Send(r, reg);
}

int eXosip_register_remove(int rid) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (gStack == nullptr) return -1;
    auto& regs = gStack->regs;
    auto it =
        std::find_if(regs.begin(), regs.end(), [rid](const auto& r) { return r->pub.r_id == rid; });
    if (it == regs.end()) return -1;
    regs.erase(it);
    return 0;
}

int eXosip_reg_find_id(eXosip_reg_t** reg, int rid) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    Registration* r = FindRegistration(rid);
    if (reg == nullptr || r == nullptr) return -1;
    *reg = &r->pub;
    return 0;
}

void eXosip_automatic_refresh(void) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (gStack == nullptr) return;
    std::int64_t now = NowMs();
    for (auto& r : gStack->regs) {
        if (r->last == nullptr || r->expiresSent <= 0 || r->pendingTid != 0) continue;
        if (now < r->notBeforeMs) continue;
        const bool retry = r->retryAtMs != 0 && now >= r->retryAtMs;
        if (!retry && now - r->sentAtMs < RefreshInterval(r.get()) * 1000LL) continue;
        r->retryAtMs = 0;
        osip_message_t* m = BuildNext(r.get(), r->expiresSent);
        if (m == nullptr) continue;
        r->authAttempts = 0;
        Send(r.get(), m);
    }
    RefreshCalls();
}

int eXosip_automatic_refresh_wait_ms(void) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (gStack == nullptr) return -1;
    std::int64_t next = NextSubscriptionWorkMs();
    for (auto& r : gStack->regs) {
        if (r->last == nullptr || r->expiresSent <= 0 || r->pendingTid != 0) continue;
        next = std::min<std::int64_t>(
            next, std::max<std::int64_t>(r->notBeforeMs,
                                         r->sentAtMs + RefreshInterval(r.get()) * 1000LL));
        // A failed registration is tried again on its backoff, before its refresh would come.
        if (r->retryAtMs != 0) next = std::min(next, r->retryAtMs);
    }
    if (next == INT64_MAX) return -1;
    const std::int64_t wait = next - NowMs();
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, INT_MAX));
}

}  // extern "C"
