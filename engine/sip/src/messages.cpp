/*
 * Sends one SIP MESSAGE from the account at position 0 to callee at that account's domain,
 * carrying either the caller's text or an is-composing document chosen by mode. Callees for which
 * has_control holds are refused. Both addresses are trimmed, capped at kUrlMax and parsed before
 * the stack lock is taken. Any refusal gives -1; otherwise the result is the stack's send result.
 */
#include <optional>
#include <string>

#include "stack_util.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/engine/sip/sdp.h"

using namespace engine_sip;

int send_instant_message(const char* callee, const char* text, int mode) {
    std::optional<sip_account> account = sip_account_find(0, SIP_ACCOUNT_BY_POSITION);
    if (!account || callee == nullptr || has_control(callee)) return -1;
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
    // The built request is freed here because it never reached the send call.
    if (attach_body(message, body, type) != 0) {
        osip_message_free(message);
        return -1;
    }
    return eXosip_message_send_request(message);
}
