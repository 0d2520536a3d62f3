/*
 * Keeps the fixed table of call lines and the lookups that other SIP code uses to find a line by
 * stack call id, by index or by state. A line counts as in use while last_event is non-zero;
 * claiming a dialling line sets it to -1, and reset_call_media sets it back to 0. The table is
 * reset once, lazily, by the first lookup that calls lazy_init. Stopping media is delegated to a
 * stopper function registered from outside. Fields set to -1 mark a line that is claimed but has
 * no stack data yet.
 */
#include "telvaro/engine/sip/calltable.h"

#include <cstring>
#include <ctime>

call call_table[CALL_LINES];

namespace {

int g_reset_guard = 0;
call_media_stopper_t g_stopper = nullptr;

void lazy_init() {
    if (g_reset_guard == 0) {
        // The guard is set before the reset, so the reset runs only once even if a later lookup
        // calls lazy_init again.
        g_reset_guard = -1;
        calltable_reset();
    }
}

void zero(call& c) {
    c.cid = c.did = c.tid = 0;
    c.hold_mark = c.sdp_session_id = c.sdp_version = 0;
    c.local_rtp_port = 0;
    c.remote_rtp_ip[0] = '\0';
    c.remote_rtp_port = 0;
    c.payload_type = 0;
    c.payload_rtpmap[0] = '\0';
    // Every field except media_direction is reset to zero, empty or null.
    c.media_direction = 3;
    c.media_state = 0;
    c.rtp_session = nullptr;
    c.media_thread = nullptr;
    c.last_event = 0;
    c.line_state = LINE_OFF;
}

bool in_use(const call& c) {
    return c.last_event != 0;
}

}  // namespace

void set_call_media_stopper(call_media_stopper_t stopper) {
    g_stopper = stopper;
}

void calltable_reset() {
    for (call& c : call_table) zero(c);
}

call* find_call_by_cid(int cid) {
    lazy_init();
    for (call& c : call_table)
        if (c.line_state != LINE_OFF && c.cid == cid) return &c;
    return nullptr;
}

int line_index_of_cid(int cid) {
    lazy_init();
    for (int i = 0; i < CALL_LINES; ++i)
        if (call_table[i].line_state != LINE_OFF && call_table[i].cid == cid) return i;
    return -1;
}

int call_index_of(const call* rec) {
    for (int i = 0; i < CALL_LINES; ++i)
        if (rec == &call_table[i]) return i;
    return -1;
}

int first_free_line() {
    for (int i = 0; i < CALL_LINES; ++i)
        if (call_table[i].line_state == LINE_OFF) return i;
    return -1;
}

call* find_call(int mode, int value) {
    auto first = [](auto pred) -> call* {
        for (call& c : call_table)
            if (pred(c)) return &c;
        return nullptr;
    };
    switch (mode) {
        case FIND_CALL_BY_LINE:
            if (value < 0 || value >= CALL_LINES) return nullptr;
            // A line by index is returned only while it is in use or in LINE_ON; an idle line
            // gives null.
            if (in_use(call_table[value]) || call_table[value].line_state == LINE_ON)
                return &call_table[value];
            return nullptr;
        case FIND_CALL_BY_CID:
            return first([value](const call& c) { return c.cid == value; });
        case FIND_CALL_RINGING:
            return first([](const call& c) { return in_use(c) && c.line_state == LINE_RINGING; });
        case FIND_CALL_HELD:
            return first([](const call& c) { return in_use(c) && c.line_state == LINE_HOLDED; });
        case FIND_CALL_IN_CALL:
            return first([](const call& c) {
                // The range relies on the order of the line states, from LINE_ACTIVE through
                // LINE_CALLING.
                return in_use(c) && c.line_state >= LINE_ACTIVE && c.line_state <= LINE_CALLING;
            });
        case FIND_CALL_OFF:
            return first([](const call& c) { return c.line_state == LINE_OFF; });
        case FIND_CALL_CALLING:
            return first([](const call& c) { return c.line_state == LINE_CALLING; });
        case FIND_CALL_ON:
            return first([](const call& c) { return c.line_state == LINE_ON; });
        default:
            return nullptr;
    }
}

call* reuse_outgoing_record(int cid) {
    lazy_init();
    for (call& c : call_table) {
        // The first dialling line is taken and tied to the given cid, with -1 in the dialog and
        // SDP fields until the stack supplies them.
        if (c.line_state == LINE_CALLING) {
            zero(c);
            c.hold_mark = c.sdp_session_id = c.sdp_version = -1;
            c.cid = cid;
            c.did = -1;
            c.last_event = -1;
            return &c;
        }
    }
    return nullptr;
}

int reset_call_media(call* rec) {
    if (rec == nullptr) return -1;
    if (rec->media_state > 0) {
        // The state becomes -1 before the stopper runs, so media is stopped once even if the reset
        // is repeated.
        rec->media_state = -1;
        if (g_stopper != nullptr) g_stopper(rec);
    }
    // A zero last_event frees the line for in_use checks; line_state is left as it is.
    rec->last_event = 0;
    rec->hold_mark = rec->sdp_session_id = rec->sdp_version = -1;
    return 0;
}

int call_codec_code(const call* rec) {
    if (rec == nullptr) return 5;
    switch (rec->payload_type) {
        case 3:
            return 3;
        case 8:
            return 2;
        case 0:
            return 1;
        default:
            // For example, payload type 8 gives 2, and a dynamic type whose rtpmap names G726-32
            // gives 4; a null record and anything else give 5.
            return std::strstr(rec->payload_rtpmap, "G726-32") != nullptr ? 4 : 5;
    }
}

int first_unconfirmed_call_cid() {
    for (const call& c : call_table)
        // A claimed line without an INVITE yet has no call to put on hold.
        if (in_use(c) && c.hold_mark == HOLD_NONE && c.cid > 0) return c.cid;
    return -1;
}

int new_sdp_session_id() {
    int max = 0;
    for (const call& c : call_table)
        if (in_use(c) && c.sdp_session_id > max) max = c.sdp_session_id;
    // Records marked -1 never beat the starting 0. With in-use ids -1 and 5000 the result is 5000;
    // with none above 0 the current time in seconds is used.
    return max == 0 ? static_cast<int>(std::time(nullptr)) : max;
}

int claim_outgoing_line(int line) {
    lazy_init();
    if (line < 0 || line >= CALL_LINES) return -1;
    call& c = call_table[line];
    // A line already claimed or in a call cannot be claimed a second time.
    if (in_use(c)) return -1;
    zero(c);
    c.hold_mark = c.sdp_session_id = c.sdp_version = -1;
    c.cid = -1;
    c.did = -1;
    c.last_event = -1;
    c.line_state = LINE_CALLING;
    return 0;
}

int call_set_text(char (&field)[CALL_TEXT_SIZE], const char* text) {
    size_t n = text == nullptr ? 0 : std::strlen(text);
    // Text that does not fit with its terminator is not cut short: the field is emptied and -1
    // returned. A null text stores an empty string.
    if (n >= CALL_TEXT_SIZE) {
        field[0] = '\0';
        return -1;
    }
    std::memcpy(field, text == nullptr ? "" : text, n);
    field[n] = '\0';
    return 0;
}
