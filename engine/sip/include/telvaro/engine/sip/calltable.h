// The five line records: each binds a line of the window to one SIP call of the stack.
//
// Main thread only, except that a media thread reads its own record's media fields.
#pragma once

#include <atomic>

enum line_state_t {
    LINE_OFF = 0,      // no call
    LINE_ACTIVE = 1,   // talking
    LINE_HOLDED = 2,   // on hold
    LINE_RINGING = 3,  // incoming, ringing
    LINE_CALLING = 4,  // outgoing, not yet answered
    LINE_ON = 5,       // selected, no call
};

// Values of a record's hold_mark.
enum hold_mark_t { HOLD_NONE = -1, HOLD_BY_PEER = 1, HOLD_BY_US = 2 };

constexpr int CALL_LINES = 5;
constexpr int CALL_TEXT_SIZE = 50;

struct call {
    int cid;
    int did;
    int tid;
    int hold_mark;  // HOLD_*
    int sdp_session_id;
    int sdp_version;
    int local_rtp_port;
    char remote_rtp_ip[CALL_TEXT_SIZE];
    int remote_rtp_port;
    int payload_type;
    char payload_rtpmap[CALL_TEXT_SIZE];
    int media_direction;  // what the stream does: SDP_SENDRECV, SDP_SENDONLY... (engine/sip/sdp.h)
    std::atomic<int> media_state;  // 1 running, -1 stopped or stopping, 0 never started
    void* rtp_session;
    void* media_thread;
    int last_event;  // 0: the record is free
    int line_state;
};

extern call call_table[CALL_LINES];

// Stops a record's media session; installed by the media layer.
using call_media_stopper_t = void (*)(call*);
void set_call_media_stopper(call_media_stopper_t stopper);

void calltable_reset();
call* find_call_by_cid(int cid);
int line_index_of_cid(int cid);
int call_index_of(const call* rec);
int first_free_line();
// Modes of find_call: the record of line index `value` when in use or LINE_ON, the record with
// cid `value`, or the first record that rings, is held, is in a call (active or held), or is in
// LINE_OFF, LINE_CALLING or LINE_ON (`value` unused).
enum find_call_mode_t {
    FIND_CALL_BY_LINE = 0,
    FIND_CALL_BY_CID = 1,
    FIND_CALL_RINGING = 2,
    FIND_CALL_HELD = 3,
    FIND_CALL_IN_CALL = 4,
    FIND_CALL_OFF = 5,
    FIND_CALL_CALLING = 6,
    FIND_CALL_ON = 7,
};
call* find_call(int mode, int value);
call* reuse_outgoing_record(int cid);
int reset_call_media(call* rec);
int call_codec_code(const call* rec);
int first_unconfirmed_call_cid();
int new_sdp_session_id();

// Claims a free line for a call about to be dialled: the record is in use (no incoming INVITE can
// take it) and in LINE_CALLING, with no call id until place_call sends the INVITE. 0 or -1.
int claim_outgoing_line(int line);

// Copies a network text into a record field; -1 (field emptied) when it does not fit.
int call_set_text(char (&field)[CALL_TEXT_SIZE], const char* text);
