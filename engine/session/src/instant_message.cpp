/*
 * Classifies and reads incoming SIP MESSAGE requests, and sends outgoing text messages. IMType
 * uses the Content-Type, matched by case-insensitive prefix, to decide whether a request is plain
 * text to show, an is-composing notice (active or idle, found by a substring search of its body)
 * or something to ignore. IMContent, IMFromUser and IMToUser extract the first body and the user
 * parts of From and To; each accepts a null request and then returns an empty result.
 */
#include "telvaro/engine/session/instant_message.h"

#include <osipparser2/osip_message.h>
#include <strings.h>

#include <cstring>
#include <string_view>

#include "telvaro/engine/sip/requests.h"

namespace telvaro::engine {

namespace {

// Prefix match that ignores case: "TEXT" and "texts" both match "text". A null text never matches.
bool StartsWith(const char* text, const char* prefix) {
    return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Only the first body counts; a missing body, or one without data, gives null.
const osip_body_t* FirstBody(const osip_message* request) {
    osip_body_t* body = nullptr;
    if (osip_message_get_body(const_cast<osip_message*>(request), 0, &body) < 0) return nullptr;
    return body != nullptr && body->body != nullptr ? body : nullptr;
}

// Searches exactly body->length bytes, so the body needs no terminating NUL. It is a plain
// substring search, so "inactive" also contains "active".
bool Contains(const osip_body_t* body, std::string_view word) {
    return std::string_view(body->body, body->length).find(word) != std::string_view::npos;
}

QByteArray UserOf(const osip_from_t* party) {
    if (party == nullptr || party->url == nullptr || party->url->username == nullptr) return {};
    return QByteArray(party->url->username);
}

}  // namespace

int IMType(const osip_message* request) {
    if (request == nullptr) return IMIgnore;
    const osip_content_type_t* ct =
        osip_message_get_content_type(const_cast<osip_message*>(request));
    if (ct == nullptr || ct->type == nullptr || ct->subtype == nullptr) return IMIgnore;
    if (StartsWith(ct->type, "application") && StartsWith(ct->subtype, "im-iscomposing+xml")) {
        const osip_body_t* body = FirstBody(request);
        if (body == nullptr) return IMIgnore;
        // "active" is tested first, so a body containing both words counts as active.
        if (Contains(body, "active")) return IMComposingActive;
        if (Contains(body, "idle")) return IMComposingIdle;
        // An is-composing notice that names neither state is shown.
        return IMShow;
    }
    if (StartsWith(ct->type, "text") && StartsWith(ct->subtype, "plain")) return IMShow;
    return IMIgnore;
}

std::optional<QByteArray> IMContent(const osip_message* request) {
    const osip_body_t* body = request != nullptr ? FirstBody(request) : nullptr;
    if (body == nullptr) return std::nullopt;
    // The length is passed explicitly, so NULs inside the body are kept.
    return QByteArray(body->body, static_cast<qsizetype>(body->length));
}

QByteArray IMFromUser(const osip_message* request) {
    return request != nullptr ? UserOf(request->from) : QByteArray();
}

QByteArray IMToUser(const osip_message* request) {
    return request != nullptr ? UserOf(request->to) : QByteArray();
}

int SendInstantMessage(const QByteArray& user, const QByteArray& text) {
    // A NUL would cut the text short unseen; such a text is not sent at all.
    if (user.contains('\0') || text.contains('\0')) return -1;
    // A QByteArray's data is always NUL-terminated, so both texts can be passed as C strings.
    return send_instant_message(user.constData(), text.constData(), IM_TEXT);
}

}  // namespace telvaro::engine
