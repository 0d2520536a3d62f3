/*
 * Sorts incoming MESSAGE requests by content type, picks the status code to answer them with and
 * pulls their text out as well-formed UTF-8. A gate function may choose an error code, and
 * anything outside 300 to 699 becomes 200. The body is walked one sequence at a time, and each
 * byte that starts no valid character becomes U+FFFD.
 */
#include <strings.h>

#include <string>
#include <utility>

#include "telvaro/engine/sip/requests.h"

namespace {

bool is_type(const osip_content_type_t* ct, const char* type, const char* subtype) {
    return ct->type != nullptr && ct->subtype != nullptr && strcasecmp(ct->type, type) == 0 &&
           strcasecmp(ct->subtype, subtype) == 0;
}

// The length of the well-formed UTF-8 sequence at `s` (at most `n` bytes), or 0.
size_t utf8_sequence(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    size_t len;
    unsigned int min, cp;
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) {
        // Lead bytes 0xc0 and 0xc1 are refused above because they can only start overlong two-byte
        // forms.
        len = 2, min = 0x80, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3, min = 0x800, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    // Overlong forms, values above U+10FFFF and UTF-16 surrogates are refused: e0 80 80 decodes to
    // 0, which is below 0x800, so it gives 0.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

// Set and called on the main thread only.
std::function<int(const osip_message_t*)>& message_gate() {
    static std::function<int(const osip_message_t*)> gate;
    return gate;
}

}  // namespace

void set_message_gate(std::function<int(const osip_message_t* request)> gate) {
    message_gate() = std::move(gate);
}

int message_gate_answer(const osip_message_t* request) {
    const int code = message_gate() ? message_gate()(request) : 200;
    // No gate, or a code outside 300 to 699, gives 200; a gate answering 404 gives 404.
    return code >= 300 && code <= 699 ? code : 200;
}

const char IM_ACCEPTED_TYPES[] = "text/plain, application/im-iscomposing+xml";

int incoming_message_kind(const osip_message_t* request) {
    const osip_content_type_t* ct =
        request != nullptr ? osip_message_get_content_type(request) : nullptr;
    if (ct == nullptr) return IM_REFUSED;
    if (is_type(ct, "text", "plain")) return IM_TEXT;
    if (is_type(ct, "application", "im-iscomposing+xml")) return IM_COMPOSING_ACTIVE;
    return IM_REFUSED;
}

std::string incoming_message_text(const osip_message_t* request) {
    osip_body_t* body = nullptr;
    if (request == nullptr ||
        osip_message_get_body(const_cast<osip_message_t*>(request), 0, &body) < 0 ||
        body == nullptr || body->body == nullptr)
        return {};
    const auto* s = reinterpret_cast<const unsigned char*>(body->body);
    // The body's length is used rather than a terminator, so bytes after an embedded NUL are kept.
    const size_t n = body->length;
    std::string text;
    text.reserve(n);
    for (size_t i = 0; i < n;) {
        const size_t len = utf8_sequence(s + i, n - i);
        if (len == 0) {
            text += "\xef\xbf\xbd";  // U+FFFD for a byte that starts no character
            // Only one byte is skipped, so the valid bytes that follow a bad one are still read.
            ++i;
        } else {
            text.append(reinterpret_cast<const char*>(s + i), len);
            i += len;
        }
    }
    return text;
}
