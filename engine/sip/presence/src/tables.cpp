// The presence tables and the handlers of outgoing-subscription events. Nothing here calls the
// SIP stack.
#include <cstring>
#include <string_view>

#include "tables.h"
#include "telvaro/engine/sip/osip_helpers.h"

namespace presence_detail {

Tables& tables() {
    static Tables t;
    return t;
}

void CopyText(char* dst, size_t size, const char* src) {
    // Copies at most size - 1 bytes and always terminates, so size must be at least 1; a null src
    // gives an empty string. For example, a 70-byte reason phrase copied into reason[50] keeps 49
    // bytes.
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void FreeOut(OutRecord& record) {
    // target is kept, so a later subscription to the same contact can return to this record and
    // keep its id.
    record.rec = presence_subscription{};
    record.in_use = false;
}

int FindOut(int id) {
    // The subscription id is the record index itself; ids out of range and free records give -1.
    if (id < 0 || id >= PRESENCE_TABLE_SIZE) return -1;
    return tables().out[id].in_use ? id : -1;
}

bool Live(const InRecord& record, Clock::time_point now) {
    // An expired watcher counts as gone even though its record is not cleared, so the slot can be
    // taken by a new watcher.
    return record.in_use && now < record.expires_at;
}

}  // namespace presence_detail

using namespace presence_detail;

namespace {

// The record of the event's subscription. Every subscription got its record when it was sent,
// so an event of an unknown one (ended here, or a stray) takes none.
OutRecord* RecordOf(const eXosip_event_t* event) {
    // Matches by the stack's sid; the caller holds tables().mutex.
    if (!event || event->sid <= 0) return nullptr;
    for (OutRecord& r : tables().out) {
        if (r.in_use && r.rec.sid == event->sid) {
            // The dialog id is taken from the first event that has one, and later events without
            // one leave it unchanged.
            if (event->did > 0) r.rec.did = event->did;
            return &r;
        }
    }
    return nullptr;
}

void CopyHeader(char* dst, size_t size, const osip_from_t* header) {
    char* text = nullptr;
    if (header && osip_from_to_str(header, &text) == 0 && text) {
        CopyText(dst, size, text);
        osip_free(text);
    }
}

void Update(presence_subscription& rec, const eXosip_event_t* event) {
    rec.ss_status = event->ss_status;
    rec.ss_reason = event->ss_reason;
    if (const osip_message_t* response = event->response) {
        rec.status_code = response->status_code;
        CopyText(rec.reason, sizeof rec.reason, response->reason_phrase);
    }
    if (const osip_message_t* request = event->request) {
        // A NOTIFY comes from the contact; our SUBSCRIBE went to it.
        bool notify = telvaro::engine::sip::IsRequest(request) &&
                      telvaro::engine::sip::MethodIs(request, "NOTIFY");
        // remote_uri keeps its previous text when the header is missing or cannot be printed.
        CopyHeader(rec.remote_uri, sizeof rec.remote_uri, notify ? request->from : request->to);
    }
}

int Answer(eXosip_event_t* event, bool always_reset) {
    std::lock_guard lock(tables().mutex);
    OutRecord* r = RecordOf(event);
    if (!r) return -1;
    // Proceeding always clears the status. An answer clears it only on the record's first event,
    // so the status of a NOTIFY that arrived before the 200 survives.
    if (always_reset || r->rec.state == 0) r->rec.presence_status = PRESENCE_NONE;
    Update(r->rec, event);
    CopyText(r->rec.text, sizeof r->rec.text, event->textinfo);
    r->rec.state = event->type;
    return 0;
}

int Failure(eXosip_event_t* event) {
    std::lock_guard lock(tables().mutex);
    OutRecord* r = RecordOf(event);
    if (!r) return -1;
    Update(r->rec, event);
    // The record is freed with its target kept; later events of this sid find no record and return
    // -1.
    FreeOut(*r);
    return 0;
}

int NotifyStatus(const eXosip_event_t* event, int previous) {
    // Terminated gives 0 and pending gives 1 whatever the body says; an active NOTIFY without a
    // content type or body gives 0.
    if (event->ss_status == EXOSIP_SUBCRSTATE_TERMINATED) return PRESENCE_NONE;
    if (event->ss_status == EXOSIP_SUBCRSTATE_PENDING) return PRESENCE_PENDING;
    osip_message_t* request = event->request;
    if (!request) return PRESENCE_NONE;
    const osip_content_type_t* type = osip_message_get_content_type(request);
    osip_body_t* body = nullptr;
    if (!type || !type->type || !type->subtype || osip_message_get_body(request, 0, &body) < 0 ||
        !body || !body->body)
        return PRESENCE_NONE;
    int status = presence_status_of_body(type->type, type->subtype,
                                         std::string_view(body->body, body->length));
    // A body that does not parse tells nothing new.
    return status < 0 ? previous : status;
}

}  // namespace

std::optional<presence_subscription> find_subscription_by_sid(int id) {
    std::lock_guard lock(tables().mutex);
    int i = FindOut(id);
    if (i < 0) return std::nullopt;
    // Returns a copy taken under the lock, so the caller reads it without racing the event thread.
    return tables().out[i].rec;
}

std::vector<presence_insubscription> presence_watchers() {
    std::lock_guard lock(tables().mutex);
    std::vector<presence_insubscription> out;
    const auto now = Clock::now();
    for (const InRecord& r : tables().in)
        if (Live(r, now)) out.push_back(r.rec);
    return out;
}

void presence_reset() {
    std::lock_guard lock(tables().mutex);
    for (OutRecord& r : tables().out) {
        FreeOut(r);
        // Unlike FreeOut, this also forgets the contact, and the free-record cursor starts over at
        // 0.
        r.target.clear();
    }
    for (InRecord& r : tables().in) r = InRecord{};
    tables().next_out = 0;
}

int presence_subscription_proceeding(eXosip_event_t* event) {
    return Answer(event, true);
}

int presence_subscription_answered(eXosip_event_t* event) {
    return Answer(event, false);
}

int presence_subscription_redirected(eXosip_event_t* event) {
    return Failure(event);
}

int presence_subscription_requestfailure(eXosip_event_t* event) {
    // The stack repeats a challenged SUBSCRIBE with credentials.
    if (event && event->response &&
        (event->response->status_code == 401 || event->response->status_code == 407))
        return 0;
    return Failure(event);
}

int presence_subscription_serverfailure(eXosip_event_t* event) {
    return Failure(event);
}

int presence_subscription_globalfailure(eXosip_event_t* event) {
    return Failure(event);
}

int presence_subscription_notify(eXosip_event_t* event) {
    std::lock_guard lock(tables().mutex);
    OutRecord* r = RecordOf(event);
    if (!r) return -1;
    int previous = r->rec.presence_status;
    Update(r->rec, event);
    CopyText(r->rec.text, sizeof r->rec.text, event->textinfo);
    r->rec.state = event->type;
    r->rec.presence_status = NotifyStatus(event, previous);
    // rid becomes the record index, which is the subscription id callers use: the fourth record
    // gives 3.
    event->rid = static_cast<int>(r - tables().out);
    return 0;
}

int presence_insubscription_released(eXosip_event_t* event) {
    if (!event || event->nid <= 0) return -1;
    std::lock_guard lock(tables().mutex);
    for (InRecord& r : tables().in) {
        if (r.in_use && r.rec.nid == event->nid) {
            // Matched by nid; a released subscription that has no record returns -1.
            r = InRecord{};
            return 0;
        }
    }
    return -1;
}
