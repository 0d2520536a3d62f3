/*
 * Builds and sends the outgoing SIP requests of calls, registration and messaging through the
 * eXosip stack: initial INVITE, answers, hangups, hold and resume re-INVITEs, DTMF INFO, MESSAGE
 * and REGISTER. Stack calls run under StackLock. place_call and in_dialog_offer lock only around
 * building and sending, and compute local addresses and SDP bodies between those blocks. Calls
 * live in call_table: place_call claims a dialling line and ties the stack's call id to it, and
 * the in-dialog requests find their record by that id. Registration keeps a one-slot memory of the
 * last REGISTER for unregistering the same account.
 */
#include <sys/socket.h>

#include <cctype>
#include <string>
#include <vector>

#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/engine/sip/sdp.h"

namespace {

// To and From values longer than this are refused: a cut host would send the request elsewhere.
constexpr size_t kUrlMax = 99;

// The last REGISTER built, so that the same identity's unregistration reuses its registration.
int g_remembered_id = -1;
int g_remembered_rid = -1;

// Holds the stack's lock for one scope; copying is deleted so each lock is released exactly once.
struct StackLock {
    StackLock() { eXosip_lock(); }
    ~StackLock() { eXosip_unlock(); }
    StackLock(const StackLock&) = delete;
    StackLock& operator=(const StackLock&) = delete;
};

// osip_clrspace edits a C string in place, so the text goes through a NUL-terminated copy and is
// read back up to its terminator.
void clrspace(std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    osip_clrspace(buf.data());
    text = buf.data();
}

// Returns the IPv4 address the stack would put in Via toward the request URI's host, or "" when it
// cannot guess; a null request or URI leaves the host null. It takes the lock itself, and the
// callers here call it while holding no lock of their own.
std::string local_address_toward(const osip_message_t* request) {
    const char* host =
        request != nullptr && request->req_uri != nullptr ? request->req_uri->host : nullptr;
    char address[128] = "";
    StackLock lock;
    if (eXosip_guess_ip_for_via(AF_INET, address, sizeof address, host) != 0) address[0] = '\0';
    return address;
}

// osip2 lower-cases the header name in place, so it must be writable.
void add_route(osip_message_t* message, const std::string& route) {
    char name[] = "route";
    // Copied because the stack call takes a writable buffer.
    std::string value = route;
    osip_message_set_multiple_header(message, name, value.data());
}

// Returns 0 only when both the body and Content-Type were set; on -1 the caller still owns and
// frees the message.
int attach_body(osip_message_t* message, const std::string& body, const char* type) {
    if (osip_message_set_body(message, body.data(), body.size()) != 0) return -1;
    return osip_message_set_content_type(message, type) == 0 ? 0 : -1;
}

// The line that the main window set up for dialling, claimed when it was not yet.
call* dialling_line() {
    // Takes the first line in LINE_CALLING that has no call id yet. A line with no event so far
    // must be claimed first, and if the claim fails the next line is tried; null means no line
    // qualified.
    for (int i = 0; i < CALL_LINES; ++i) {
        call& c = call_table[i];
        if (c.line_state != LINE_CALLING || c.cid > 0) continue;
        if (c.last_event == 0 && claim_outgoing_line(i) != 0) continue;
        return &c;
    }
    return nullptr;
}

bool registered(const sip_account& a) {
    return a.reg_id >= 0 && a.state == 1;
}

int unregister_identity(const sip_account& a) {
    if (!registered(a) || a.domain.empty() || a.identity.empty() || a.registrar.empty()) return -1;
    StackLock lock;
    osip_message_t* reg = nullptr;
    int rid = -1;
    if (a.id == g_remembered_id) {
        if (g_remembered_rid < 0) return -1;
        rid = g_remembered_rid;
        if (eXosip_register_build_register(rid, 0, &reg) != 0 || reg == nullptr) return -1;
        g_remembered_id = g_remembered_rid = -1;
    } else {
        rid = eXosip_register_build_initial_register(a.identity.c_str(), a.registrar.c_str(),
                                                     nullptr, 0, &reg);
        if (rid < 0 || reg == nullptr) return -1;
        g_remembered_id = a.id;
        g_remembered_rid = rid;
    }
    return eXosip_register_send_register(rid, reg) < 0 ? -1 : 0;
}

int in_dialog_offer(int cid, bool hold) {
    // Ids of 0 or less never match, so a call whose INVITE never went out cannot be re-offered.
    call* rec = cid > 0 ? find_call_by_cid(cid) : nullptr;
    if (rec == nullptr) return -1;
    osip_message_t* request = nullptr;
    {
        StackLock lock;
        if (eXosip_call_build_request(rec->did, "INVITE", &request) != 0 || request == nullptr)
            return -1;
    }
    osip_message_set_supported(request, "100rel");
    const std::string address = local_address_toward(request);
    // The version rises before the body is built, so the new offer carries it. It is put back when
    // the body cannot be built or attached, leaving the record as it was.
    ++rec->sdp_version;
    std::string body = hold ? sdp_hold_offer(*rec, address) : sdp_resume_offer(*rec, address);
    if (body.empty() || attach_body(request, body, "application/sdp") != 0) {
        --rec->sdp_version;
        osip_message_free(request);
        return -1;
    }
    int rc;
    {
        StackLock lock;
        rc = eXosip_call_send_request(rec->did, request);
    }
    // The hold state is recorded after sending, and the return is the stack's send result.
    rec->hold_mark = hold ? 2 : -1;
    rec->line_state = hold ? LINE_HOLDED : LINE_ACTIVE;
    return rc;
}

}  // namespace

int place_call(const char* callee, const char* subject, const char* port_text, void* reference,
               const char* domain) {
    // The domain only picks the account: the callee is addressed at the account's own domain. When
    // no account matches the domain, the first registered one is used.
    if (domain == nullptr || *domain == '\0' || callee == nullptr || port_text == nullptr)
        return -1;
    int id = sip_account_find_by_domain(domain, SIP_ACCOUNT_BY_ID, nullptr, true);
    if (id < 0) id = sip_account_first_registered();
    std::optional<sip_account> account = sip_account_find(id, SIP_ACCOUNT_BY_ID);
    if (!account) return -1;
    std::string to = "sip:" + std::string(callee) + "@" + account->domain;
    if (to.size() > kUrlMax) return -1;
    std::string from = account->identity;
    std::string subj = subject != nullptr ? subject : "";
    clrspace(to);
    clrspace(subj);
    clrspace(from);
    if (check_sip_url(from.c_str()) != 0 || check_sip_url(to.c_str()) != 0) return -1;
    // The line is picked only after both addresses pass, so a refused address claims no line.
    call* line = dialling_line();
    if (line == nullptr) return -1;

    osip_message_t* invite = nullptr;
    {
        StackLock lock;
        if (eXosip_call_build_initial_invite(&invite, to.c_str(), from.c_str(), "", subj.c_str()) !=
                0 ||
            invite == nullptr)
            return -1;
    }
    osip_message_set_supported(invite, "100rel");
    // A new session id for this call; the offer's version is that id plus one.
    const int session_id = new_sdp_session_id();
    std::string body = sdp_initial_offer(session_id, local_address_toward(invite), port_text);
    if (body.empty() || attach_body(invite, body, "application/sdp") != 0) {
        osip_message_free(invite);
        return -1;
    }
    // Each provider's Service-Route goes only into its own account's calls.
    if (!account->service_route.empty()) add_route(invite, account->service_route);
    int cid;
    {
        StackLock lock;
        cid = eXosip_call_send_initial_invite(invite);
        if (cid > 0) eXosip_call_set_reference(cid, reference);
    }
    // Tied now, so that hanging up before any answer finds the call and cancels it.
    if (cid > 0) line->cid = cid;
    return cid;
}

int answer_call(int line) {
    call* rec = line == -1 ? find_call(2, 0) : find_call(0, line);
    if (rec == nullptr) return -1;
    StackLock lock;
    osip_message_t* answer = nullptr;
    // The answer is always sent. It is 200 with our SDP, 400 without a body when the 200 cannot be
    // built, or 415 when the offer cannot be answered, and the function returns 0 whatever the
    // stack does.
    int code = 200;
    if (eXosip_call_build_answer(rec->tid, 200, &answer) != 0 || answer == nullptr) {
        code = 400;
        answer = nullptr;
    } else if (build_sdp_answer(rec, answer) != 0) {
        osip_message_free(answer);
        answer = nullptr;
        code = 415;
    }
    eXosip_call_send_answer(rec->tid, code, answer);
    return 0;
}

int hangup_call(int cid) {
    call* rec = find_call_by_cid(cid);
    if (rec == nullptr) return -1;
    // A claimed line whose INVITE has not gone out has nothing to end in the stack.
    if (rec->cid <= 0) return reset_call_media(rec);
    StackLock lock;
    // Media is reset only when the stack accepted the termination, yet 0 is returned either way; a
    // dialog id of 0 is passed when none was set.
    if (eXosip_call_terminate(rec->cid, rec->did > 0 ? rec->did : 0) == 0) reset_call_media(rec);
    return 0;
}

int hold_call(int cid) {
    return in_dialog_offer(cid, true);
}

int resume_call(int cid) {
    return in_dialog_offer(cid, false);
}

void send_dtmf_info(int did, char digit) {
    // Only 0-9, * and # are sent; anything else is dropped without a result.
    if (!std::isdigit(static_cast<unsigned char>(digit)) && digit != '*' && digit != '#') return;
    StackLock lock;
    osip_message_t* info = nullptr;
    if (eXosip_call_build_info(did, &info) != 0 || info == nullptr) return;
    if (attach_body(info, dtmf_info_body(digit), "application/dtmf-relay") != 0) {
        osip_message_free(info);
        return;
    }
    eXosip_call_send_request(did, info);
}

// Sends from the account at position 0 to callee at that account's domain. Mode IM_TEXT sends the
// text as text/plain, and a mode that iscomposing_body knows sends its document. Other modes,
// over-long addresses and unparsable addresses give -1.
int send_instant_message(const char* callee, const char* text, int mode) {
    std::optional<sip_account> account = sip_account_find(0, SIP_ACCOUNT_BY_POSITION);
    if (!account || callee == nullptr) return -1;
    std::string from = account->identity;
    std::string domain = account->domain;
    if (from.size() > kUrlMax || domain.size() > kUrlMax) return -1;
    clrspace(from);
    clrspace(domain);
    std::string to = "sip:" + std::string(callee) + "@" + domain;
    if (to.size() > kUrlMax) return -1;
    if (check_sip_url(from.c_str()) != 0 || check_sip_url(to.c_str()) != 0) return -1;
    std::string body;
    const char* type;
    if (mode == IM_TEXT) {
        if (text == nullptr) return -1;
        body = text;
        type = "text/plain";
    } else if (iscomposing_body(mode) != nullptr) {
        body = iscomposing_body(mode);
        type = "application/im-iscomposing+xml";
    } else {
        return -1;
    }
    StackLock lock;
    osip_message_t* message = nullptr;
    if (eXosip_message_build_request(&message, "MESSAGE", to.c_str(), from.c_str(), "") != 0 ||
        message == nullptr)
        return -1;
    osip_message_set_header(message, "Expires", "120");
    if (attach_body(message, body, type) != 0) {
        osip_message_free(message);
        return -1;
    }
    return eXosip_message_send_request(message);
}

// Forgetting first keeps a failed lookup or build from leaving an older registration to be reused.
// The REGISTER asks for 1800 seconds, advertises path support and routes through the account
// domain when one is set.
int register_account(int key, int mode) {
    g_remembered_id = g_remembered_rid = -1;
    std::optional<sip_account> account = sip_account_find(key, mode);
    if (!account || account->identity.empty() || account->registrar.empty()) return -1;
    StackLock lock;
    osip_message_t* reg = nullptr;
    int rid = eXosip_register_build_initial_register(
        account->identity.c_str(), account->registrar.c_str(), nullptr, 1800, &reg);
    if (rid < 0 || reg == nullptr) return -1;
    osip_message_set_supported(reg, "path");
    if (!account->domain.empty()) add_route(reg, account->domain);
    g_remembered_id = account->id;
    g_remembered_rid = rid;
    int rc = eXosip_register_send_register(rid, reg);
    // The registration id is stored even when the send failed; the caller then gets -1 instead of
    // the id.
    sip_account_set_reg_id(account->id, rid, SIP_ACCOUNT_BY_ID);
    return rc < 0 ? -1 : rid;
}

int unregister_account(int position) {
    std::optional<sip_account> account = sip_account_find(position, SIP_ACCOUNT_BY_POSITION);
    return account ? unregister_identity(*account) : -1;
}

int unregister_all_accounts() {
    std::vector<int> ids;
    // All ids are gathered first, and the second pass looks each account up by id rather than by
    // position.
    for (int pos = 0;; ++pos) {
        std::optional<sip_account> a = sip_account_find(pos, SIP_ACCOUNT_BY_POSITION);
        if (!a) break;
        ids.push_back(a->id);
    }
    for (int id : ids) {
        std::optional<sip_account> a = sip_account_find(id, SIP_ACCOUNT_BY_ID);
        // Accounts that are not registered, or whose unregistration fails, are removed. The result
        // is 1 while any account remains, else -1.
        if (a && unregister_identity(*a) == -1) sip_account_remove(id, SIP_ACCOUNT_BY_ID);
    }
    return sip_account_count() > 0 ? 1 : -1;
}

int capture_service_route(int rid, osip_message_t* response) {
    std::string set = service_route_of(response);
    // Only a non-empty set is stored, so a response without Service-Route changes nothing.
    if (!set.empty()) sip_account_set_service_route_by_reg_id(rid, set);
    return 0;
}

int update_registration_period(const eXosip_event_t* event) {
    if (event == nullptr) return -1;
    StackLock lock;
    eXosip_reg_t* reg = nullptr;
    // An unknown registration id is ignored with 0; only a null event gives -1.
    if (eXosip_reg_find_id(&reg, event->rid) != 0 || reg == nullptr) return 0;
    reg->r_reg_period = registration_refresh_period(event->response, reg->r_reg_period);
    return 0;
}
