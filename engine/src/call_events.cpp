#include "telvaro/engine/call_events.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "call_media.h"
#include "telvaro/engine/audio/sound_device.h"
#include "telvaro/engine/media/media_session.h"
#include "telvaro/engine/sip/osip_helpers.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/engine/sip/sdp.h"

namespace {

constexpr call_event_ops kStackOps = {
    eXosip_lock,
    eXosip_unlock,
    eXosip_call_build_answer,
    eXosip_call_send_answer,
    eXosip_call_build_ack,
    eXosip_call_send_ack,
    eXosip_call_build_prack,
    eXosip_call_send_prack,
    eXosip_options_send_answer,
    eXosip_call_terminate,
    eXosip_get_remote_sdp,
    eXosip_get_local_sdp,
    start_call_media,
    stop_call_media,
    hold_call,
};

struct Locked {
    Locked() { call_events_ops.lock(); }
    ~Locked() { call_events_ops.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

struct Sdp {
    sdp_message_t* p;
    explicit Sdp(sdp_message_t* sdp) : p(sdp) {}
    ~Sdp() {
        if (p != nullptr) sdp_message_free(p);
    }
    Sdp(const Sdp&) = delete;
    Sdp& operator=(const Sdp&) = delete;
    explicit operator bool() const { return p != nullptr; }
};

void stop_media_of_call(call* c) {
    call_events_ops.stop_media(c);
}

// The calltable's own guard runs inside its id lookups; the handlers need it before anything else.
void table_init() {
    set_call_media_stopper(stop_media_of_call);
    (void)find_call_by_cid(0);
}

bool in_use(const call& c) {
    return c.last_event != 0;
}

call* record_of_event(const eXosip_event_t* ev) {
    for (call& c : call_table)
        if (in_use(c) && c.cid == ev->cid && c.did == ev->did) return &c;
    return nullptr;
}

call* first_free_record() {
    for (call& c : call_table)
        if (!in_use(c)) return &c;
    return nullptr;
}

void stop_media(call* rec) {
    if (rec->media_state > 0) {
        rec->media_state = -1;
        call_events_ops.stop_media(rec);
    }
}

// Fills the record as a fresh claim; false (record untouched) when both ids are invalid.
bool clear_record(call* rec, int cid, int did, int tid) {
    if (did < 1 && cid < 1) return false;
    // A stream still bound to the record would be lost with its handle.
    stop_media(rec);
    rec->cid = cid;
    rec->did = did;
    rec->tid = tid;
    rec->hold_mark = rec->sdp_session_id = rec->sdp_version = -1;
    rec->local_rtp_port = 0;
    rec->remote_rtp_ip[0] = '\0';
    rec->remote_rtp_port = 0;
    rec->payload_type = 0;
    rec->payload_rtpmap[0] = '\0';
    rec->media_direction = SDP_SENDRECV;
    rec->media_state = 0;
    rec->rtp_session = nullptr;
    rec->media_thread = nullptr;
    rec->last_event = 0;
    rec->line_state = LINE_OFF;
    return true;
}

// A decimal network text as an int; `fallback` for anything else.
int parse_int(const char* text, int fallback) {
    return telvaro::engine::sip::WholeDecimal(text).value_or(fallback);
}

int media_port(const sdp_media_t* media) {
    if (media == nullptr) return 0;
    int port = parse_int(media->m_port, 0);
    return port >= 1 && port <= 65535 ? port : 0;
}

void take_origin(call* rec, sdp_message_t* sdp) {
    rec->sdp_session_id = parse_int(sdp_message_o_sess_id_get(sdp), rec->sdp_session_id);
    rec->sdp_version = parse_int(sdp_message_o_sess_version_get(sdp), rec->sdp_version);
}

bool session_on_hold(sdp_message_t* sdp) {
    const char* addr = sdp_message_c_addr_get(sdp, -1, 0);
    return addr != nullptr && std::strcmp(addr, "0.0.0.0") == 0;
}

// A peer that will not receive (sendonly, inactive or c=0.0.0.0) holds the call.
bool peer_offers_hold(sdp_message_t* offer) {
    return (sdp_audio_direction(offer) & SDP_RECVONLY) == 0;
}

// Another line's call has the sound: talking, not held either way.
bool another_call_talks(const call* rec) {
    for (const call& other : call_table)
        if (&other != rec && in_use(other) && other.media_state == 1 &&
            other.line_state == LINE_ACTIVE && other.hold_mark == HOLD_NONE)
            return true;
    return false;
}

bool connected(const call& c) {
    return in_use(c) && c.cid > 0 && c.did > 0 &&
           (c.line_state == LINE_ACTIVE || c.line_state == LINE_HOLDED);
}

// The sound moves to `rec`: every other connected call we have not held is put on hold first,
// so that its peer hears hold rather than silence and its line says so.
void hold_others(const call* rec) {
    for (call& other : call_table)
        if (&other != rec && connected(other) && other.hold_mark != HOLD_BY_US &&
            call_events_ops.hold_call != nullptr)
            call_events_ops.hold_call(other.cid);
}

// Once `rec`'s stream runs, a held call's stream starts again as held: it parks behind ours,
// still knowing its peer. One whose hold could not be sent keeps its stream, parked by ours.
void park_others(const call* rec) {
    for (call& other : call_table) {
        if (&other == rec || other.media_state != 1) continue;
        if (connected(other) && other.hold_mark == HOLD_NONE) continue;
        if (!connected(other) || other.local_rtp_port <= 0 ||
            call_events_ops.start_media(&other, other.local_rtp_port) != 0)
            stop_media(&other);
    }
}

using telvaro::engine::sip::IsRequest;
using telvaro::engine::sip::MethodIs;
using telvaro::engine::sip::StatusOf;

enum class Body { None, Sdp, Other };

Body body_of(const osip_message_t* m) {
    osip_body_t* body = nullptr;
    if (m == nullptr || osip_message_get_body(m, 0, &body) < 0 || body == nullptr ||
        body->length == 0)
        return Body::None;
    const osip_content_type_t* ct = m->content_type;
    if (ct == nullptr) return Body::Sdp;  // the stack reads a body that starts as SDP does
    return ct->type != nullptr && ct->subtype != nullptr &&
                   osip_strcasecmp(ct->type, "application") == 0 &&
                   osip_strcasecmp(ct->subtype, "sdp") == 0
               ? Body::Sdp
               : Body::Other;
}

// The peer's answer can carry our audio: a stream we can use whose payloads we offered, and no
// section that we never offered.
bool answer_usable(sdp_message_t* answer, sdp_message_t* offer) {
    if (answer == nullptr || offer == nullptr ||
        osip_list_size(&answer->m_medias) > osip_list_size(&offer->m_medias))
        return false;
    sdp_media_t* theirs = eXosip_get_audio_media(answer);
    sdp_media_t* ours = eXosip_get_audio_media(offer);
    if (theirs == nullptr || ours == nullptr) return false;
    std::string list, rtpmaps;
    if (sdp_select_payload(theirs, list, rtpmaps, true) != 0 || list.empty()) return false;
    const std::string chosen = list.substr(0, list.find(' '));
    for (int i = 0; i < osip_list_size(&ours->m_payloads); ++i) {
        auto* pt = static_cast<const char*>(osip_list_get(&ours->m_payloads, i));
        if (pt != nullptr && chosen == pt) return true;
    }
    return false;
}

// Stores the peer's audio address and the chosen payload, then starts the stream.
void read_media(call* rec, sdp_message_t* peer, sdp_message_t* local, bool choose_from_local) {
    sdp_connection_t* conn = eXosip_get_audio_connection(peer);
    call_set_text(rec->remote_rtp_ip, conn != nullptr ? conn->c_addr : "");
    sdp_media_t* peer_audio = eXosip_get_audio_media(peer);
    rec->remote_rtp_port = media_port(peer_audio);
    sdp_media_t* local_audio = eXosip_get_audio_media(local);
    const int local_port = media_port(local_audio);
    rec->local_rtp_port = local_port;
    sdp_media_t* chooser = choose_from_local ? local_audio : peer_audio;
    if (rec->remote_rtp_port >= 1 && rec->remote_rtp_ip[0] != '\0' && chooser != nullptr) {
        std::string list, rtpmaps;
        if (sdp_select_payload(chooser, list, rtpmaps, true) == 0 && !list.empty()) {
            rec->payload_type = parse_int(list.c_str(), rec->payload_type);
            call_set_text(rec->payload_rtpmap, rtpmaps.c_str());
        }
    }
    rec->media_direction = sdp_stream_direction(local, peer);
    if (local_port <= 0) return;
    // One stream has the sound (one local port, one pair of pipes); a held call's stream only
    // keeps RTCP going and gives way.
    const bool takes_sound = rec->hold_mark == HOLD_NONE;
    if (takes_sound) hold_others(rec);
    if (call_events_ops.start_media(rec, local_port) == 0) rec->media_state = 1;
    if (takes_sound) park_others(rec);
}

// The media of a dialog whose offer and answer are both known to the stack; the payload is the one
// our answer accepted.
void start_from_dialog(call* rec, int did) {
    Sdp peer(call_events_ops.get_remote_sdp(did));
    Sdp local(call_events_ops.get_local_sdp(did));
    if (local) take_origin(rec, local.p);
    if (peer && local) read_media(rec, peer.p, local.p, true);
}

// A failure answer to our own re-INVITE leaves the dialog up at the peer.
bool established(const call* rec) {
    return rec->did > 0 && (rec->line_state == LINE_ACTIVE || rec->line_state == LINE_HOLDED);
}

void end_established_call(call* rec) {
    Locked lock;
    call_events_ops.call_terminate(rec->cid, rec->did);
}

void free_line(call* rec) {
    dtmf_drop_dialog(rec->did);
    rec->last_event = 0;
    rec->line_state = LINE_OFF;
}

int answer_options(eXosip_event_t* ev, bool in_dialog) {
    Locked lock;
    if (!in_dialog) {
        // Answered as an INVITE would be: busy only when no line is free.
        const bool busy = first_free_record() == nullptr;
        call_events_ops.options_send_answer(ev->tid, busy ? 486 : 200, nullptr);
    } else if (ev->cid > 0) {
        osip_message_t* answer = nullptr;
        if (call_events_ops.call_build_answer(ev->tid, 200, &answer) == 0 && answer != nullptr)
            call_events_ops.call_send_answer(ev->tid, 200, answer);
    } else {
        call_events_ops.options_send_answer(ev->tid, 400, nullptr);
    }
    return 0;
}

bool is_options(const eXosip_event_t* ev) {
    const osip_message_t* r = ev->request;
    return IsRequest(r) && MethodIs(r, "OPTIONS");
}

// A call rings: its streams and its sound must not wait for their libraries once it is answered.
void prepare_call_media() {
    prepare_media_sessions();
    SoundDevice::Prepare();
}

}  // namespace

call_event_ops call_events_ops = kStackOps;

void call_events_use_stack() {
    call_events_ops = kStackOps;
}

bool call_in_use(int cid) {
    if (cid < 1) return false;
    for (const call& c : call_table)
        if (in_use(c) && c.cid == cid) return true;
    return false;
}

int on_call_invite(eXosip_event_t* ev) {
    table_init();
    call* rec = first_free_record();
    if (rec == nullptr) {
        Locked lock;
        call_events_ops.call_send_answer(ev->tid, 486, nullptr);
        return -1;
    }
    if (!clear_record(rec, ev->cid, ev->did, ev->tid)) return -1;
    const Body body = body_of(ev->request);
    if (body == Body::Other) {
        // Not a description we can read: say which one we can.
        Locked lock;
        osip_message_t* answer = nullptr;
        if (call_events_ops.call_build_answer(ev->tid, 415, &answer) == 0 && answer != nullptr)
            osip_message_set_accept(answer, "application/sdp");
        call_events_ops.call_send_answer(ev->tid, 415, answer);
        return 0;
    }
    Sdp offer(eXosip_get_sdp_info(ev->request));
    bool accepted = body == Body::None || offer;
    if (offer) {
        sdp_connection_t* conn = eXosip_get_audio_connection(offer.p);
        call_set_text(rec->remote_rtp_ip, conn != nullptr ? conn->c_addr : "");
        sdp_media_t* audio = eXosip_get_audio_media(offer.p);
        rec->remote_rtp_port = media_port(audio);
        std::string list, rtpmaps, answer;
        accepted = rec->remote_rtp_port >= 1 && rec->remote_rtp_ip[0] != '\0' &&
                   sdp_select_payload(audio, list, rtpmaps, true) == 0 && !list.empty() &&
                   // the answer must be one we can send when the user picks up
                   sdp_answer_text(*rec, offer.p, "255.255.255.255", INT_MAX, INT_MAX, answer) == 0;
        if (accepted) {
            rec->payload_type = parse_int(list.c_str(), 0);
            call_set_text(rec->payload_rtpmap, rtpmaps.c_str());
        }
    } else if (accepted) {
        // Without an offer ours goes in the 200 (RFC 3261 13.3.1.4).
        accepted = !sdp_initial_offer(INT_MAX - 1, "255.255.255.255", local_rtp_port_text).empty();
    }
    Locked lock;
    if (!accepted) {
        // Nothing we can carry (no codec of ours, no usable stream or address, an offer too big
        // to answer, no description at all): refused before it rings (RFC 3261 13.3.1.3).
        call_events_ops.call_send_answer(ev->tid, 488, nullptr);
        return 0;
    }
    rec->last_event = EXOSIP_CALL_INVITE;
    rec->line_state = LINE_RINGING;
    // Without a provisional answer the caller hears nothing until we pick up.
    call_events_ops.call_send_answer(ev->tid, 180, nullptr);
    prepare_call_media();
    return 0;
}

int on_call_proceeding(eXosip_event_t* ev) {
    table_init();
    prepare_call_media();
    call* rec = record_of_event(ev);
    if (rec == nullptr) {
        rec = find_call(FIND_CALL_CALLING, 0);
        if (rec == nullptr) rec = first_free_record();
        if (rec == nullptr || ev->did < 1 || ev->cid < 1) return -1;
        rec->cid = ev->cid;
        rec->did = ev->did;
        rec->hold_mark = rec->sdp_session_id = rec->sdp_version = -1;
    }
    rec->last_event = EXOSIP_CALL_PROCEEDING;
    return 0;
}

int on_call_ringing(eXosip_event_t* ev) {
    table_init();
    prepare_call_media();
    call* rec = find_call(FIND_CALL_CALLING, 0);
    if (rec == nullptr) rec = find_call(FIND_CALL_OFF, 0);
    if (rec == nullptr) return -1;
    if (ev->did < 1 || ev->cid < 1) return -1;
    if ((rec->cid != ev->cid || rec->did != ev->did) && !clear_record(rec, ev->cid, ev->did, 0))
        return -1;
    rec->cid = ev->cid;
    rec->did = ev->did;
    rec->tid = ev->tid;
    rec->hold_mark = rec->sdp_session_id = rec->sdp_version = -1;
    osip_header_t* rseq = nullptr;
    if (ev->response != nullptr &&
        osip_message_header_get_byname(ev->response, "RSeq", 0, &rseq) >= 0 && rseq != nullptr &&
        rseq->hvalue != nullptr && rseq->hvalue[0] != '\0') {
        Locked lock;
        osip_message_t* prack = nullptr;
        if (call_events_ops.call_build_prack(ev->tid, &prack) == 0 && prack != nullptr)
            call_events_ops.call_send_prack(ev->tid, prack);
    }
    rec->last_event = EXOSIP_CALL_RINGING;
    rec->line_state = LINE_CALLING;
    return 0;
}

int on_call_answered(eXosip_event_t* ev) {
    table_init();
    call* rec = record_of_event(ev);
    if (rec == nullptr) {
        rec = find_call(FIND_CALL_CALLING, 0);
        if (rec == nullptr) rec = first_free_record();
        if (rec == nullptr || !clear_record(rec, ev->cid, ev->did, 0)) return -1;
    }
    bool held_here = false;
    Sdp ack_answer(nullptr);
    {
        Locked lock;
        osip_message_t* ack = nullptr;
        if (call_events_ops.call_build_ack(ev->did, &ack) == 0 && ack != nullptr) {
            Sdp offer(eXosip_get_sdp_info(ev->request));
            if (offer) {
                take_origin(rec, offer.p);
                if (session_on_hold(offer.p)) {
                    if (rec->hold_mark == HOLD_NONE) rec->hold_mark = HOLD_BY_PEER;
                    rec->line_state = LINE_HOLDED;
                    held_here = true;
                }
            } else {
                Sdp answer(eXosip_get_sdp_info(ev->response));
                if (answer && build_sdp_reinvite_answer(rec, answer.p, ack) == 0)
                    ack_answer.p = eXosip_get_sdp_info(ack);
            }
            call_events_ops.call_send_ack(ev->did, ack);
        }
    }
    Sdp peer(eXosip_get_sdp_info(ev->response));
    if (rec->media_state == 1 && peer) stop_media(rec);
    rec->last_event = EXOSIP_CALL_ANSWERED;
    if (rec->hold_mark != HOLD_NONE) {
        Sdp offer(eXosip_get_sdp_info(ev->request));
        if (peer && offer && rec->media_state != 1) read_media(rec, peer.p, offer.p, false);
        return 0;
    }
    rec->line_state = LINE_ACTIVE;
    if (held_here || rec->media_state == 1) return 0;
    Sdp local(eXosip_get_sdp_info(ev->request));
    if (local && (body_of(ev->response) == Body::Other || !answer_usable(peer.p, local.p))) {
        // Our offer got no answer we can play (no audio, no address, a codec or profile we never
        // offered, not SDP at all): the ACK went out, now the call ends as a failure.
        end_established_call(rec);
        stop_media(rec);
        free_line(rec);
        return 0;
    }
    if (!peer) peer.p = eXosip_get_sdp_info(ev->ack);
    if (local) take_origin(rec, local.p);
    sdp_message_t* mine = local ? local.p : ack_answer.p;
    if (!peer || mine == nullptr) return 0;
    read_media(rec, peer.p, mine, false);
    return 0;
}

int on_call_ack(eXosip_event_t* ev) {
    table_init();
    call* rec = record_of_event(ev);
    if (rec == nullptr) return -1;
    const bool answered_here = rec->line_state == LINE_RINGING;
    rec->last_event = EXOSIP_CALL_ACK;
    if (answered_here && body_of(ev->request) == Body::None && ev->ack != nullptr) {
        // Our 200 made the offer: the ACK must answer it, or the call would be silent.
        Sdp answer(eXosip_get_sdp_info(ev->ack));
        Sdp local(call_events_ops.get_local_sdp(ev->did));
        if (body_of(ev->ack) != Body::Sdp || !answer_usable(answer.p, local.p)) {
            end_established_call(rec);
            stop_media(rec);
            free_line(rec);
            return 0;
        }
        if (rec->hold_mark != HOLD_NONE) return 0;
        rec->line_state = LINE_ACTIVE;
        if (rec->media_state == 1) return 0;
        take_origin(rec, local.p);
        read_media(rec, answer.p, local.p, false);
        return 0;
    }
    if (rec->hold_mark != HOLD_NONE) return 0;
    rec->line_state = LINE_ACTIVE;
    if (rec->media_state == 1) return 0;
    start_from_dialog(rec, ev->did);
    return 0;
}

int on_call_reinvite(eXosip_event_t* ev) {
    table_init();
    call* rec = record_of_event(ev);
    if (rec == nullptr) return -1;
    rec->tid = ev->tid;
    rec->last_event = EXOSIP_CALL_REINVITE;
    Sdp offer(eXosip_get_sdp_info(ev->request));
    {
        Locked lock;
        osip_message_t* answer = nullptr;
        if (call_events_ops.call_build_answer(ev->tid, 200, &answer) != 0 || answer == nullptr) {
            call_events_ops.call_send_answer(ev->tid, 400, nullptr);
            return 0;
        }
        Sdp response(eXosip_get_sdp_info(ev->response));
        if (response) take_origin(rec, response.p);
        if (offer) {
            if (peer_offers_hold(offer.p)) {
                if (rec->hold_mark != HOLD_BY_US) rec->hold_mark = HOLD_BY_PEER;
                rec->line_state = LINE_HOLDED;
            } else if (rec->hold_mark == HOLD_BY_PEER && another_call_talks(rec)) {
                // The peer resumes while another call has the sound: that call keeps it, and
                // this one stays on hold, now ours (the answer says so).
                rec->hold_mark = HOLD_BY_US;
            } else if (rec->hold_mark == HOLD_BY_PEER) {
                rec->hold_mark = HOLD_NONE;
                rec->line_state = LINE_ACTIVE;
            }
            if (build_sdp_reinvite_answer(rec, offer.p, answer) != 0) {
                osip_message_free(answer);
                call_events_ops.call_send_answer(ev->tid, 415, nullptr);
            } else {
                call_events_ops.call_send_answer(ev->tid, 200, answer);
            }
        } else {
            call_events_ops.call_send_answer(ev->tid, 200, answer);
        }
    }
    if (offer) stop_media(rec);
    // Held either way, the stream only listens or keeps RTCP going, behind a talking call.
    if (rec->media_state != -1) return 0;
    start_from_dialog(rec, ev->did);
    return 0;
}

// Our hold or resume re-INVITE was refused without ending the dialog: the session stays as it
// was before it (RFC 3261 14.1), and so does the line.
int on_reinvite_refused(eXosip_event_t* ev) {
    table_init();
    call* rec = record_of_event(ev);
    if (rec == nullptr) return -1;
    Sdp offer(eXosip_get_sdp_info(ev->request));
    if (!offer) return 0;
    if (peer_offers_hold(offer.p)) {
        if (rec->hold_mark == HOLD_BY_US) rec->hold_mark = HOLD_NONE;
        rec->line_state = rec->hold_mark == HOLD_BY_PEER ? LINE_HOLDED : LINE_ACTIVE;
        // The stream comes back only where it is free to.
        if (rec->hold_mark == HOLD_NONE && rec->media_state != 1 && !another_call_talks(rec))
            start_from_dialog(rec, ev->did);
    } else {
        rec->hold_mark = HOLD_BY_US;
        rec->line_state = LINE_HOLDED;
    }
    return 0;
}

int on_call_redirected(eXosip_event_t* ev) {
    table_init();
    call* rec = record_of_event(ev);
    if (rec == nullptr) return -1;
    stop_media(rec);
    free_line(rec);
    return 0;
}

int on_call_requestfailure(eXosip_event_t* ev) {
    table_init();
    const int code = StatusOf(ev->response);
    if (code == 401 || code == 407) return 0;
    call* rec = record_of_event(ev);
    if (rec != nullptr && established(rec)) end_established_call(rec);
    if (rec == nullptr) rec = reuse_outgoing_record(ev->cid);
    if (rec == nullptr) return -1;
    stop_media(rec);
    free_line(rec);
    return 0;
}

int on_call_serverfailure(eXosip_event_t* ev) {
    table_init();
    call* rec = record_of_event(ev);
    if (rec == nullptr) return -1;
    stop_media(rec);
    if (established(rec)) {
        end_established_call(rec);
        free_line(rec);
    }
    return 0;
}

int on_call_globalfailure(eXosip_event_t* ev) {
    table_init();
    call* rec = record_of_event(ev);
    if (rec == nullptr) return -1;
    if (established(rec)) end_established_call(rec);
    stop_media(rec);
    free_line(rec);
    return 0;
}

int on_call_noanswer(eXosip_event_t* ev) {
    table_init();
    call* rec = record_of_event(ev);
    if (rec == nullptr) rec = reuse_outgoing_record(ev->cid);
    if (rec == nullptr) return -1;
    stop_media(rec);
    free_line(rec);
    return 0;
}

// No ACK for our 2xx, or no answer to a re-INVITE: the peer is gone. The call ends with BYE (the
// stack has sent it already when the ACK never came) and the line is free.
int on_call_timeout(eXosip_event_t* ev) {
    table_init();
    call* rec = nullptr;
    for (call& c : call_table)
        if (in_use(c) && c.cid == ev->cid) rec = &c;
    if (rec == nullptr) return -1;
    if (rec->did > 0) end_established_call(rec);
    stop_media(rec);
    free_line(rec);
    return 0;
}

int on_call_closed(eXosip_event_t* ev) {
    table_init();
    for (call& c : call_table) {
        if (in_use(c) && c.cid == ev->cid) {
            dtmf_drop_dialog(c.did);
            stop_media(&c);
            return 0;
        }
    }
    return -1;
}

int dispatch_call_event(eXosip_event_t* ev) {
    if (ev == nullptr) return 0;
    switch (ev->type) {
        case EXOSIP_CALL_INVITE:
            on_call_invite(ev);
            return 1;
        case EXOSIP_CALL_REINVITE:
            on_call_reinvite(ev);
            return 1;
        case EXOSIP_CALL_NOANSWER:
            on_call_noanswer(ev);
            return 1;
        case EXOSIP_CALL_PROCEEDING:
            on_call_proceeding(ev);
            return 0;
        case EXOSIP_CALL_RINGING:
            on_call_ringing(ev);
            return 1;
        case EXOSIP_CALL_ANSWERED:
            on_call_answered(ev);
            return 1;
        case EXOSIP_CALL_REDIRECTED:
            on_call_redirected(ev);
            return 1;
        case EXOSIP_CALL_REQUESTFAILURE:
            on_call_requestfailure(ev);
            return 1;
        case EXOSIP_CALL_SERVERFAILURE:
            on_call_serverfailure(ev);
            return 1;
        case EXOSIP_CALL_GLOBALFAILURE:
            on_call_globalfailure(ev);
            return 1;
        case EXOSIP_CALL_ACK:
            on_call_ack(ev);
            return 1;
        case EXOSIP_CALL_TIMEOUT:
            on_call_timeout(ev);
            return 1;
        case EXOSIP_CALL_MESSAGE_REQUESTFAILURE:
            if (IsRequest(ev->request) && MethodIs(ev->request, "INVITE")) on_reinvite_refused(ev);
            return 1;
        case EXOSIP_CALL_MESSAGE_NEW:
            if (is_options(ev) && StatusOf(ev->request) == 0) answer_options(ev, true);
            return 1;
        case EXOSIP_CALL_CLOSED:
        case EXOSIP_CALL_RELEASED:
            on_call_closed(ev);
            return 1;
        case EXOSIP_MESSAGE_NEW:
            if (is_options(ev) && StatusOf(ev->request) == 0) {
                answer_options(ev, false);
                return 0;
            }
            return 1;
        default:
            return 1;
    }
}
