// The presence functions that talk to the SIP stack: subscribing and unsubscribing, answering
// watchers and notifying them.
#include <cstdlib>
#include <cstring>
#include <string>

#include "identity.h"
#include "tables.h"
#include "telvaro/engine/sip/osip_helpers.h"

using namespace presence_detail;

namespace {

constexpr int kSubscribeExpires = 900;
// RFC 3856's default when a watcher's SUBSCRIBE names no expiry.
constexpr int kWatcherDefaultExpires = 3600;
// An initial SUBSCRIBE without any answer after this long has failed (64 * T1 and some).
constexpr auto kUnansweredAfter = std::chrono::seconds(40);

using telvaro::engine::sip::StackLock;

std::string Trim(std::string_view text) {
    const char* ws = " \t\r\n";
    size_t first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(ws) - first + 1));
}

bool UriParses(const std::string& text) {
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != 0) return false;
    bool ok = osip_uri_parse(uri, text.c_str()) == 0;
    osip_uri_free(uri);
    return ok;
}

bool FromParses(const std::string& text) {
    osip_from_t* from = nullptr;
    if (osip_from_init(&from) != 0) return false;
    bool ok = osip_from_parse(from, text.c_str()) == 0;
    osip_from_free(from);
    return ok;
}

// Replaces a header the stack may already have put in, so that it is never sent twice.
void SetHeader(osip_message_t* msg, const char* name, const char* value) {
    osip_header_t* header = nullptr;
    if (osip_message_header_get_byname(msg, name, 0, &header) >= 0 && header) {
        osip_free(header->hvalue);
        header->hvalue = osip_strdup(value);
    } else {
        osip_message_set_header(msg, name, value);
    }
}

// A SUBSCRIBE in the subscription's dialog. With the stack lock held.
int SendInDialog(int did, int expires) {
    if (did <= 0) return -1;
    osip_message_t* sub = nullptr;
    if (eXosip_subscribe_build_refresh_request(did, &sub) != 0 || !sub) return -1;
    osip_message_set_accept(sub, "application/pidf+xml");
    SetHeader(sub, "Event", "presence");
    SetHeader(sub, "Expires", std::to_string(expires).c_str());
    return eXosip_subscribe_send_refresh_request(did, sub);
}

// A new subscription in the stack; its sid, or -1. With the stack lock held.
int SendInitial(const std::string& to, const std::string& from) {
    osip_message_t* sub = nullptr;
    if (eXosip_subscribe_build_initial_request(&sub, to.c_str(), from.c_str(), nullptr, "presence",
                                               kSubscribeExpires) != 0 ||
        !sub)
        return -1;
    osip_message_set_accept(sub, "application/pidf+xml");
    int sid = eXosip_subscribe_send_initial_request(sub);
    return sid > 0 ? sid : -1;
}

// Where a subscription to `target` goes: the record that already has it, else a free record
// that last had it, else the next free one in turn. -1 when the table is full.
int RecordFor(const std::string& target, bool* existing) {
    Tables& t = tables();
    *existing = false;
    for (int i = 0; i < PRESENCE_TABLE_SIZE; ++i) {
        if (t.out[i].in_use && t.out[i].target == target) {
            *existing = true;
            return i;
        }
    }
    for (int i = 0; i < PRESENCE_TABLE_SIZE; ++i)
        if (!t.out[i].in_use && t.out[i].target == target) return i;
    for (int k = 0; k < PRESENCE_TABLE_SIZE; ++k) {
        int i = (t.next_out + k) % PRESENCE_TABLE_SIZE;
        if (!t.out[i].in_use) {
            t.next_out = (i + 1) % PRESENCE_TABLE_SIZE;
            return i;
        }
    }
    return -1;
}

// Ends the record's subscription in the stack, when it has one to end. With both locks held.
int EndInStack(const OutRecord& r) {
    if (r.rec.did <= 0 || r.rec.ss_status == EXOSIP_SUBCRSTATE_TERMINATED) return -1;
    return SendInDialog(r.rec.did, 0);
}

int WatcherExpires(const osip_message_t* request) {
    auto value = telvaro::engine::sip::HeaderDecimal(request, "expires", /*saturate=*/true);
    if (!value || *value < 0) return kWatcherDefaultExpires;
    return *value > 86400 ? 86400 : static_cast<int>(*value);
}

// With the stack lock held.
int Answer(int tid, int status, int expires) {
    if (tid <= 0) return -1;
    osip_message_t* answer = nullptr;
    if (eXosip_insubscription_build_answer(tid, status, &answer) != 0 || !answer) return -1;
    if (status < 300) {
        osip_header_t* header = nullptr;
        if (osip_message_get_expires(answer, 0, &header) < 0)
            osip_message_set_header(answer, "Expires", std::to_string(expires).c_str());
    }
    return eXosip_insubscription_send_answer(tid, status, answer);
}

// With the stack lock held.
int SendNotify(int did, int ss_status, int ss_reason, int presence_status) {
    osip_message_t* notify = nullptr;
    if (eXosip_insubscription_build_notify(did, ss_status, ss_reason, &notify) != 0 || !notify)
        return -1;
    char* uri = nullptr;
    if (ss_status == EXOSIP_SUBCRSTATE_ACTIVE && notify->from && notify->from->url &&
        osip_uri_to_str(notify->from->url, &uri) == 0 && uri) {
        std::string body = presence_pidf_body(presence_status, uri);
        osip_free(uri);
        osip_message_set_body(notify, body.data(), body.size());
        osip_message_set_content_type(notify, "application/pidf+xml");
    }
    return eXosip_insubscription_send_request(did, notify);
}

}  // namespace

int subscribe_presence(const char* user) {
    if (!user) return -1;
    std::string from, domain;
    if (!FirstIdentity(&from, &domain)) return -1;
    from = Trim(from);
    std::string to = Trim("sip:" + Trim(user) + "@" + Trim(domain));
    if (from.empty() || !UriParses(to) || !FromParses(from)) return -1;

    StackLock stack;
    std::lock_guard lock(tables().mutex);
    bool existing = false;
    int i = RecordFor(to, &existing);
    if (i < 0) return -1;
    OutRecord& r = tables().out[i];
    if (existing) {
        bool in_flight = r.rec.state == 0 && Clock::now() - r.sent_at < kUnansweredAfter;
        if (in_flight) return i;
        if (r.rec.ss_status != EXOSIP_SUBCRSTATE_TERMINATED &&
            SendInDialog(r.rec.did, kSubscribeExpires) == 0)
            return i;
    }
    // A new subscription, or one that ended or cannot be refreshed: start it again here.
    int sid = SendInitial(to, from);
    if (sid < 0) return existing ? i : -1;
    FreeOut(r);
    r.in_use = true;
    r.rec.sid = sid;
    r.target = to;
    r.sent_at = Clock::now();
    return i;
}

int free_subscription(int id) {
    StackLock stack;
    std::lock_guard lock(tables().mutex);
    int i = FindOut(id);
    if (i < 0) return -1;
    EndInStack(tables().out[i]);
    FreeOut(tables().out[i]);
    return 0;
}

void presence_unsubscribe(int id) {
    if (id < 0) return;
    StackLock stack;
    std::lock_guard lock(tables().mutex);
    int i = FindOut(id);
    if (i < 0) return;
    OutRecord& r = tables().out[i];
    // Without a dialog there is nothing to end; an ended one needs no second end.
    if (r.rec.did <= 0 || r.rec.ss_status == EXOSIP_SUBCRSTATE_TERMINATED || EndInStack(r) == 0)
        FreeOut(r);
}

int publish_presence_status(int status) {
    if (status < PRESENCE_ONLINE || status > PRESENCE_CLOSED) return -1;
    StackLock stack;
    std::lock_guard lock(tables().mutex);
    const auto now = Clock::now();
    for (const InRecord& r : tables().in)
        if (Live(r, now)) SendNotify(r.rec.did, EXOSIP_SUBCRSTATE_ACTIVE, 0, status);
    return 1;
}

int presence_send_notify(int did, int ss_status, int ss_reason, int presence_status) {
    StackLock stack;
    return SendNotify(did, ss_status, ss_reason, presence_status);
}

int presence_insubscription_new(eXosip_event_t* event) {
    if (!event) return -1;
    const int expires = WatcherExpires(event->request);
    StackLock stack;
    std::lock_guard lock(tables().mutex);
    const auto now = Clock::now();
    InRecord* record = nullptr;
    if (event->nid > 0)
        for (InRecord& r : tables().in)
            if (r.in_use && r.rec.nid == event->nid) record = &r;

    if (expires == 0) {
        // The watcher ends its subscription: confirm, close it with a last NOTIFY, forget it.
        if (Answer(event->tid, 200, 0) == 0)
            SendNotify(event->did, EXOSIP_SUBCRSTATE_TERMINATED, TIMEOUT, PRESENCE_NONE);
        if (record) *record = InRecord{};
        return 0;
    }
    if (record) {
        record->rec.tid = event->tid;
        if (Answer(event->tid, 200, expires) == 0)
            SendNotify(event->did, record->rec.ss_status, record->rec.ss_reason,
                       record->rec.presence_status);
        record->expires_at = now + std::chrono::seconds(expires);
        return 0;
    }
    if (event->did <= 0 && event->nid <= 0) return -1;
    for (InRecord& r : tables().in) {
        if (!Live(r, now)) {
            record = &r;
            break;
        }
    }
    if (!record) {
        Answer(event->tid, 503, 0);
        return -1;
    }
    if (Answer(event->tid, 202, expires) != 0) return -1;
    SendNotify(event->did, EXOSIP_SUBCRSTATE_ACTIVE, 0, PRESENCE_ONLINE);
    *record = InRecord{};
    record->in_use = true;
    record->expires_at = now + std::chrono::seconds(expires);
    presence_insubscription& w = record->rec;
    w.nid = event->nid;
    w.did = event->did;
    w.tid = event->tid;
    w.presence_status = PRESENCE_ONLINE;
    w.ss_status = EXOSIP_SUBCRSTATE_ACTIVE;
    w.ss_reason = 0;
    CopyText(w.text, sizeof w.text, event->textinfo);
    w.state = EXOSIP_IN_SUBSCRIPTION_NEW;
    return 0;
}
