// SIP requests and answers built from the user's actions.
#pragma once

#include <eXosip2/eXosip.h>

#include <cstddef>
#include <functional>
#include <string>

// 0 when the text parses as a From/To value, else -1.
int check_sip_url(const char* text);

// Sends an INVITE with an SDP offer from the identity registered for `domain` (else the first
// registered one) to callee@domain, bound to the line claimed for dialling (claim_outgoing_line,
// or the line set to LINE_CALLING). The cid, or -1 (nothing sent; the line stays claimed until
// hangup_call).
int place_call(const char* callee, const char* subject, const char* port_text, void* reference,
               const char* domain);
// line, or -1 for the first ringing call. 0, or -1 when there is no such record.
int answer_call(int line);
// 0, or -1 when no line holds the cid.
int hangup_call(int cid);
// The result of the stack's send, or -1.
int hold_call(int cid);
int resume_call(int cid);
// digit: "0"-"9", "*" or "#"; anything else sends nothing. The INFOs of one dialog go one at a
// time: a digit waits in the dialog's queue until the previous INFO has its final answer.
void send_dtmf_info(int did, char digit);
// Event thread: a final answer (or time-out) of an in-dialog request; after an INFO's, the next
// waiting digit of that dialog goes out.
void dtmf_info_finished(const eXosip_event_t* event);
// Forgets the digits still waiting in a dialog whose call ended.
void dtmf_drop_dialog(int did);
// The digits of a dialog not yet answered (waiting, or the one on its way).
size_t dtmf_waiting(int did);

enum { IM_REFUSED = -1, IM_TEXT = 0, IM_COMPOSING_ACTIVE = 1, IM_COMPOSING_IDLE = 2 };
int send_instant_message(const char* callee, const char* text, int mode);
// An incoming MESSAGE by its type: IM_TEXT (text/plain, any charset), IM_COMPOSING_ACTIVE (an
// is-composing note, either state) or IM_REFUSED (anything else: answered 415, not shown).
int incoming_message_kind(const osip_message_t* request);
// The Accept value of that 415.
extern const char IM_ACCEPTED_TYPES[];
// The body read as UTF-8, whatever charset it names; ill-formed bytes become U+FFFD.
std::string incoming_message_text(const osip_message_t* request);
// The final answer to a MESSAGE that would be shown, asked on the main thread before it is taken:
// 200 takes it, any other code refuses it unseen. Without a gate every such MESSAGE is taken.
void set_message_gate(std::function<int(const osip_message_t* request)> gate);
int message_gate_answer(const osip_message_t* request);

// key mode 1 (identity id) or 3 (list position). -1 on failure, another value on success.
int register_account(int key, int mode);
int unregister_account(int position);
// 1 when identities remain (unregistrations under way), -1 when the list is empty.
int unregister_all_accounts();
// Keeps the Service-Route set of a registration answer with the identity of registration `rid`.
int capture_service_route(int rid, osip_message_t* response);
// Sets the stack's refresh period of the event's registration from the granted expiry.
int update_registration_period(const eXosip_event_t* event);

// Message texts, exposed for their tests.
std::string dtmf_info_body(char digit);
const char* iscomposing_body(int mode);
// The Service-Route values of a response joined with ",", at most 2047 characters.
std::string service_route_of(const osip_message_t* response);
// The refresh period from a registration answer, starting from the stack's current period.
int registration_refresh_period(const osip_message_t* response, int current);
