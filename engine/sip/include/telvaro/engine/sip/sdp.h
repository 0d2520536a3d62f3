// SDP offers and answers written as text, and the codec choice under the codec preference.
#pragma once

#include <eXosip2/eXosip.h>
#include <string>

#include "telvaro/engine/sip/calltable.h"

// 1 PCMU, 2 PCMA, 3 GSM, 4 G726-32, anything else all four.
extern int codec_preference;
// The local RTP port as text (at most 8 characters), written into the initial offer and answers.
extern std::string local_rtp_port_text;

// Bodies never exceed this; a longer one is refused, not cut.
constexpr size_t SDP_MAX_BODY = 4095;

// Each returns the body, or "" when it would not fit.
std::string sdp_initial_offer(int session_id, const std::string& address,
                              const std::string& port_text);
// Use the record's sdp_session_id, sdp_version and local_rtp_port as they stand.
std::string sdp_hold_offer(const call& rec, const std::string& address);
std::string sdp_resume_offer(const call& rec, const std::string& address);

// The answer to `offer` from a line record: 0, or -1 when no audio stream or payload is acceptable
// (the caller answers 488) or the body would not fit. `body` is written either way.
int sdp_answer_text(const call& rec, sdp_message_t* offer, const std::string& address,
                    int session_id, int version, std::string& body);

// Answer to an initial INVITE: new session id into the record, body into `answer`. 0 or -1.
int build_sdp_answer(call* rec, osip_message_t* answer);
// Answer to a re-INVITE (in a 200) or to an answer without offer (in an ACK). 0 or -1.
int build_sdp_reinvite_answer(call* rec, sdp_message_t* peer, osip_message_t* message);

// Appends the acceptable payloads of an audio section to `list` (each followed by a blank unless
// first_only) and their copied G726-32 rtpmap lines to `rtpmaps`. 0, or -1 when none is acceptable.
int sdp_select_payload(sdp_media_t* media, std::string& list, std::string& rtpmaps,
                       bool first_only);
// Appends "a=rtpmap:<value>\r\n" when the attribute is an rtpmap whose encoding name is `codec`
// (case aside; "AAL2-G726-32" is not "G726-32"). 0 or -1.
int sdp_copy_rtpmap(const sdp_attribute_t* attr, const char* codec, std::string& rtpmaps);

// Media directions, each from the view of the side that wrote the SDP.
enum sdp_direction {
    SDP_INACTIVE = 0,
    SDP_SENDONLY = 1,  // bit 1: that side sends
    SDP_RECVONLY = 2,  // bit 2: that side receives
    SDP_SENDRECV = 3,
};
// The direction of the first audio section: its attribute, else the session's, else sendrecv. A
// connection address 0.0.0.0 (the older way to hold) means that side receives nothing.
int sdp_audio_direction(sdp_message_t* sdp);
// What our stream does once `local` and `peer` are agreed: each way only when both sides say so.
int sdp_stream_direction(sdp_message_t* local, sdp_message_t* peer);
