/*
 * Turns each copied eXosip event into bookkeeping and signals. MLHandler records the event's line
 * and state before and after dispatch_call_event, then calls ReleaseEndedLine, UpdateRegistration,
 * eventReceived, EmitKind and RefreshLines in that order. The call table and shown_ are shared
 * with the media watch: RefreshLines runs the one-second timer while any used record has a stream,
 * and reports only states that differ from shown_. WatchMedia builds a CALL_TIMEOUT event for a
 * silent call and reports it in the same way. Two maps tie registration ids to identities, and
 * identities to their last registration state.
 */
#include "telvaro/engine/session/session.h"

#include "telvaro/engine/session/session_event.h"

#include <cstring>

#include "telvaro/engine/call_events.h"
#include "telvaro/engine/media/media_session.h"
#include "telvaro/engine/phone.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/presence/presence.h"
#include "telvaro/engine/sip/requests.h"

namespace telvaro::engine {

namespace {

// Empty when there is no response or no reason phrase.
QByteArray ReasonOf(const osip_message_t* response) {
    if (response == nullptr || response->reason_phrase == nullptr) return {};
    return QByteArray(response->reason_phrase);
}

// Only a request whose method is exactly "MESSAGE" (case-sensitive) leads to messageReceived.
bool IsMessageRequest(const osip_message_t* request) {
    return request != nullptr && MSG_IS_REQUEST(request) && request->sip_method != nullptr &&
           std::strcmp(request->sip_method, "MESSAGE") == 0;
}

// The request must not be null; EmitKind calls this only after IsMessageRequest. The string
// allocated by osip_uri_to_str is freed with osip_free, and the result is empty when the URI does
// not print.
QByteArray FromUriOf(const osip_message_t* request) {
    QByteArray text;
    char* from = nullptr;
    if (request->from != nullptr && request->from->url != nullptr &&
        osip_uri_to_str(request->from->url, &from) == 0 && from != nullptr) {
        text = from;
        osip_free(from);
    }
    return text;
}

// Read as UTF-8 whatever charset it names, so what is shown is always well-formed.
QByteArray BodyOf(const osip_message_t* request) {
    return QByteArray::fromStdString(incoming_message_text(request));
}

// Prints the whole From header (display name, URI and parameters), unlike FromUriOf, which prints
// only the URI.
QByteArray CallerOf(const osip_message_t* request) {
    QByteArray text;
    char* from = nullptr;
    if (request != nullptr && request->from != nullptr &&
        osip_from_to_str(request->from, &from) == 0 && from != nullptr) {
        text = from;
        osip_free(from);
    }
    return text;
}

QByteArray ToUserOf(const osip_message_t* request) {
    if (request == nullptr || request->to == nullptr || request->to->url == nullptr ||
        request->to->url->username == nullptr)
        return {};
    return QByteArray(request->to->url->username);
}

// Active or held counts as connected; callFailed's setting_up is the negation of this test on the
// state before dispatch.
bool Connected(int line_state) {
    return line_state == LINE_ACTIVE || line_state == LINE_HOLDED;
}

}  // namespace

Session::Session(QObject* parent) : QObject(parent) {
    // One-second ticks; RefreshLines starts and stops the timer.
    media_watch_.setInterval(1000);
    connect(&media_watch_, &QTimer::timeout, this, &Session::WatchMedia);
}

void Session::WatchMedia() {
    // Seconds are widened to 64 bits before the multiply, so 30 becomes 30000 ms and large
    // settings do not overflow int.
    const std::int64_t limit = static_cast<std::int64_t>(engine_config.rtp_timeout) * 1000;
    for (int i = 0; i < CALL_LINES; ++i) {
        call& rec = call_table[i];
        auto* stream = static_cast<const media_session*>(rec.rtp_session);
        // Candidates are used records with media_state 1 and a stream that has been silent for at
        // least the limit.
        if (rec.last_event == 0 || rec.media_state != 1 || stream == nullptr ||
            media_session_silent_ms(stream) < limit)
            continue;
        const bool talking = rec.line_state == LINE_ACTIVE && rec.hold_mark == HOLD_NONE &&
                             media_session_running(stream);
        // On hold only RTCP flows; a peer that never sent any cannot be told from one that left.
        const bool held = rec.hold_mark != HOLD_NONE && media_session_peer_sends_rtcp(stream);
        // A silent call that is neither talking nor held with a peer known to send RTCP is left
        // running.
        if (!talking && !held) continue;
        // The peer vanished (no BYE, no media): end the call rather than leave the line taken.
        SessionEvent e;
        e.event.type = EXOSIP_CALL_TIMEOUT;
        e.event.cid = rec.cid;
        e.event.did = rec.did;
        e.type = EXOSIP_CALL_TIMEOUT;
        e.line_before = i + 1;
        e.state_before = rec.line_state;
        e.line_state = rec.line_state;
        e.status = 408;
        e.reason = "No media from the peer";
        hangup_call(rec.cid);
        rec.last_event = 0;
        // The line takes released_state_ even when it was held.
        rec.line_state = released_state_;
        e.line_released = true;
        Q_EMIT eventReceived(e);
        // setting_up is passed as false for every call ended by the watch.
        Q_EMIT callFailed(i + 1, e.event.cid, e.type, e.status, e.reason, false);
        Q_EMIT responseReceived(i + 1, e.status, e.reason);
    }
    // One report covers every line ended in this pass; it also stops the timer once no used record
    // has a stream.
    RefreshLines();
}

Session::~Session() = default;

void Session::MLHandler(const QByteArray& data) {
    SessionEvent e;
    // A byte array of any other size is ignored, so it never reaches the call table.
    if (data.size() != static_cast<qsizetype>(sizeof e.event)) return;
    std::memcpy(&e.event, data.constData(), sizeof e.event);
    e.type = e.event.type;
    // line_index_of_cid gives a 0-based slot; adding 1 makes it a line, and a -1 (no call) gives
    // 0.
    e.line_before = line_index_of_cid(e.event.cid) + 1;
    e.state_before = e.line_before > 0 ? call_table[e.line_before - 1].line_state : LINE_OFF;
    dispatch_call_event(&e.event);
    e.line = line_index_of_cid(e.event.cid) + 1;
    e.line_state = e.line > 0 ? call_table[e.line - 1].line_state : LINE_OFF;
    // Without a response, status stays 0 and reason stays empty.
    if (e.event.response != nullptr) {
        e.status = e.event.response->status_code;
        e.reason = ReasonOf(e.event.response);
    }
    ReleaseEndedLine(e);
    UpdateRegistration(e);
    Q_EMIT eventReceived(e);
    EmitKind(e);
    RefreshLines();
}

void Session::ReportLoginFailure() {
    eXosip_event_t ev{};
    ev.type = EXOSIP_REGISTRATION_FAILURE;
    // Every id is -1, so nothing matches it: IdentityOf(-1) gives -1, no state is stored, and
    // registrationFailed carries id -1 with code 0, since response is null.
    ev.tid = ev.did = ev.rid = ev.cid = ev.sid = ev.nid = ev.ss_status = ev.ss_reason = -1;
    MLHandler(QByteArray(reinterpret_cast<const char*>(&ev), sizeof ev));
}

void Session::ManualRefresh(QByteArray& data) {
    // Nothing is appended when no renewal is set or when it returns false.
    if (!presence_refresh_ || !presence_refresh_()) return;
    const int done = 1;
    // Appends the int's sizeof(int) raw bytes in native byte order.
    data.append(reinterpret_cast<const char*>(&done), sizeof done);
}

void Session::SetPresenceRefresh(std::function<bool()> refresh) {
    presence_refresh_ = std::move(refresh);
}

void Session::SetReleasedLineState(int state) {
    released_state_ = state;
}

int Session::RegisterAccount(int id) {
    const int rid = register_account(id, SIP_ACCOUNT_BY_ID);
    // Only a non-negative registration id is remembered.
    if (rid >= 0) identities_[rid] = id;
    return rid;
}

int Session::IdentityOf(int rid) const {
    if (rid < 0) return -1;
    auto it = identities_.find(rid);
    if (it != identities_.end()) return it->second;
    // Registered elsewhere (by the window's own register_account): the identity list knows.
    for (int pos = 0, n = sip_account_count(); pos < n; ++pos) {
        const std::optional<sip_account> a = sip_account_find(pos, SIP_ACCOUNT_BY_POSITION);
        if (a && a->reg_id == rid) return a->id;
    }
    return -1;
}

int Session::RegistrationState(int id) const {
    auto it = states_.find(id);
    return it != states_.end() ? it->second : REGISTRATION_NONE;
}

void Session::RefreshLines() {
    // Any used record with media_state 1 keeps the watch running.
    bool streaming = false;
    for (const call& c : call_table)
        streaming = streaming || (c.last_event != 0 && c.media_state == 1);
    if (streaming && !media_watch_.isActive()) media_watch_.start();
    if (!streaming && media_watch_.isActive()) media_watch_.stop();
    for (int i = 0; i < CALL_LINES; ++i) {
        const int state = call_table[i].line_state;
        if (state == shown_[i]) continue;
        // shown_ is updated before the signal, so a slot that calls RefreshLines again does not
        // report the same line twice.
        shown_[i] = state;
        Q_EMIT lineChanged(i + 1);
    }
}

int Session::ReportedLineState(int line) const {
    return line >= 1 && line <= CALL_LINES ? shown_[line - 1] : LINE_OFF;
}

void Session::ReleaseEndedLine(SessionEvent& e) {
    // Events with no line after dispatch, including calls the table freed itself, leave the call
    // table untouched here.
    if (e.line <= 0) return;
    if (e.type != EXOSIP_CALL_REQUESTFAILURE && e.type != EXOSIP_CALL_SERVERFAILURE &&
        e.type != EXOSIP_CALL_GLOBALFAILURE && e.type != EXOSIP_CALL_REDIRECTED &&
        e.type != EXOSIP_CALL_CLOSED)
        return;
    call& rec = call_table[e.line - 1];
    // A held line whose call ends has nothing left to show.
    const bool held = e.type == EXOSIP_CALL_CLOSED && rec.line_state == LINE_HOLDED;
    // last_event 0 marks the record unused for the media watch and the hang-up loops.
    rec.last_event = 0;
    rec.line_state = held ? LINE_OFF : released_state_;
    e.line_released = true;
}

void Session::UpdateRegistration(const SessionEvent& e) {
    // Only success renews the registration period; failure only changes the account's state.
    if (e.type == EXOSIP_REGISTRATION_SUCCESS) {
        update_registration_period(&e.event);
        sip_account_set_state_by_reg_id(e.event.rid, REGISTRATION_REGISTERED);
    } else if (e.type == EXOSIP_REGISTRATION_FAILURE) {
        sip_account_set_state_by_reg_id(e.event.rid, REGISTRATION_FAILED);
    }
}

void Session::EmitKind(const SessionEvent& e) {
    const eXosip_event_t& ev = e.event;
    switch (e.type) {
        case EXOSIP_REGISTRATION_SUCCESS:
        case EXOSIP_REGISTRATION_FAILURE:
        case EXOSIP_REGISTRATION_TERMINATED: {
            const int state = e.type == EXOSIP_REGISTRATION_SUCCESS   ? REGISTRATION_REGISTERED
                              : e.type == EXOSIP_REGISTRATION_FAILURE ? REGISTRATION_FAILED
                                                                      : REGISTRATION_TERMINATED;
            // IdentityOf falls back to the identity list, so registrations made elsewhere are
            // mapped as well, and the mapping is stored just below.
            const int id = IdentityOf(ev.rid);
            if (id >= 0) states_[id] = state;
            // Kept after the unregistration answer removed the identity: only this map names it
            // then.
            if (id >= 0) identities_[ev.rid] = id;
            if (state == REGISTRATION_FAILED) Q_EMIT registrationFailed(id, e.status, e.reason);
            Q_EMIT registrationChanged(id, state);
            break;
        }
        case EXOSIP_CALL_INVITE:
            Q_EMIT incomingCall(e.line, ev.cid, CallerOf(ev.request));
            break;
        case EXOSIP_CALL_RINGING:
            Q_EMIT callRinging(e.line, ev.cid);
            break;
        case EXOSIP_CALL_ANSWERED:
            if (e.line == 0 && e.line_before > 0) {
                // The call table ended the call: its answer carried no audio we can play.
                Q_EMIT callFailed(e.line_before, ev.cid, e.type, 488,
                                  QByteArray("Not Acceptable Here"), true);
            } else {
                Q_EMIT callAnswered(e.line, ev.cid);
            }
            break;
        case EXOSIP_CALL_ACK:
            Q_EMIT callConnected(e.line, ev.cid);
            break;
        case EXOSIP_CALL_NOANSWER:
            Q_EMIT callNoAnswer(e.line, ev.cid);
            break;
        case EXOSIP_CALL_REDIRECTED:
        case EXOSIP_CALL_REQUESTFAILURE:
        case EXOSIP_CALL_SERVERFAILURE:
        case EXOSIP_CALL_GLOBALFAILURE:
            // Uses the line after dispatch, or line_before when the table freed it; an active line
            // before a failure gives setting_up false.
            Q_EMIT callFailed(e.line > 0 ? e.line : e.line_before, ev.cid, e.type, e.status,
                              e.reason, !Connected(e.state_before));
            break;
        case EXOSIP_CALL_TIMEOUT:
            // The call table has ended the call and freed its line already.
            Q_EMIT callFailed(e.line > 0 ? e.line : e.line_before, ev.cid, e.type, 408,
                              QByteArray("Request Timeout"), !Connected(e.state_before));
            break;
        case EXOSIP_CALL_CLOSED:
            Q_EMIT callClosed(e.line, ev.cid);
            break;
        case EXOSIP_MESSAGE_NEW:
            if (IsMessageRequest(ev.request))
                Q_EMIT messageReceived(FromUriOf(ev.request), BodyOf(ev.request));
            break;
        case EXOSIP_SUBSCRIPTION_NOTIFY:
            // Only ids within the presence table are reported.
            if (ev.rid >= 0 && ev.rid < PRESENCE_TABLE_SIZE) Q_EMIT presenceChanged(ev.rid);
            break;
        case EXOSIP_SUBSCRIPTION_REQUESTFAILURE:
        case EXOSIP_SUBSCRIPTION_SERVERFAILURE:
        case EXOSIP_SUBSCRIPTION_GLOBALFAILURE:
            Q_EMIT subscriptionFailed(ToUserOf(ev.request));
            // Return rather than break: a subscription failure skips both RefreshLines and
            // responseReceived.
            return;
        default:
            break;
    }
    // The lines are shown before the answer's text, which goes to the row they leave current.
    RefreshLines();
    // Carries e.line, the line after dispatch, so it is 0 when the call table freed the line
    // itself.
    if (ev.response != nullptr) Q_EMIT responseReceived(e.line, e.status, e.reason);
}

}  // namespace telvaro::engine
