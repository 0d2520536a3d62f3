// The call table's share of every SIP event that reaches the main thread: each handler binds the
// event to a line record, stores ids and negotiated media, sends the answers the engine gives by
// itself and starts or stops the media. Main thread only.
#pragma once

#include <eXosip2/eXosip.h>

#include "telvaro/engine/sip/calltable.h"

// 1 when the line display may have changed, 0 when not.
int dispatch_call_event(eXosip_event_t* event);

// Each returns 0 when it applied the event and -1 when it found no record.
int on_call_invite(eXosip_event_t* event);
int on_call_reinvite(eXosip_event_t* event);
int on_call_noanswer(eXosip_event_t* event);
int on_call_proceeding(eXosip_event_t* event);
int on_call_ringing(eXosip_event_t* event);
int on_call_answered(eXosip_event_t* event);
int on_call_redirected(eXosip_event_t* event);
int on_call_requestfailure(eXosip_event_t* event);
int on_call_serverfailure(eXosip_event_t* event);
int on_call_globalfailure(eXosip_event_t* event);
int on_call_ack(eXosip_event_t* event);
int on_call_closed(eXosip_event_t* event);
// Our re-INVITE refused for good with the dialog kept (a 491 after its retries).
int on_reinvite_refused(eXosip_event_t* event);

// True when a line record is in use for the call: a 487 for a call that no line holds any more
// followed our own CANCEL.
bool call_in_use(int cid);

// The stack and media calls of the handlers, replaceable so that the handler tables can be tested
// without a running stack or sound. Defaults: the SIP stack and the media layer.
struct call_event_ops {
    int (*lock)();
    int (*unlock)();
    int (*call_build_answer)(int tid, int status, osip_message_t** answer);
    int (*call_send_answer)(int tid, int status, osip_message_t* answer);
    int (*call_build_ack)(int did, osip_message_t** ack);
    int (*call_send_ack)(int did, osip_message_t* ack);
    int (*call_build_prack)(int tid, osip_message_t** prack);
    int (*call_send_prack)(int tid, osip_message_t* prack);
    int (*options_send_answer)(int tid, int status, osip_message_t* answer);
    int (*call_terminate)(int cid, int did);
    sdp_message_t* (*get_remote_sdp)(int did);
    sdp_message_t* (*get_local_sdp)(int did);
    // 0 when the media session runs for the record.
    int (*start_media)(call* rec, int local_rtp_port);
    void (*stop_media)(call* rec);
    // Puts another line's call on hold when the sound moves away from it (null: none is held).
    int (*hold_call)(int cid);
};
extern call_event_ops call_events_ops;
// Restores the defaults.
void call_events_use_stack();
