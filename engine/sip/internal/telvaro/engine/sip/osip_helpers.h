// Helpers for code that reads osip2 messages and drives the SIP stack, shared by the engine's SIP
// folders and the event loop. Not part of any public interface.
#pragma once

#include <eXosip2/eXosip.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace telvaro::engine::sip {

// Holds the stack's lock for one scope.
class StackLock {
  public:
    StackLock() { eXosip_lock(); }
    ~StackLock() { eXosip_unlock(); }
    StackLock(const StackLock&) = delete;
    StackLock& operator=(const StackLock&) = delete;
};

inline bool IsRequest(const osip_message_t* m) {
    return m != nullptr && MSG_IS_REQUEST(m);
}

// 0 for no message (and for requests).
inline int StatusOf(const osip_message_t* m) {
    return m != nullptr ? m->status_code : 0;
}

inline bool MethodIs(const osip_message_t* m, const char* method) {
    return m != nullptr && m->sip_method != nullptr && std::strcmp(m->sip_method, method) == 0;
}

// The leading decimal number of a network text as strtoll reads it (blanks and a sign may come
// first, anything may follow). Empty when there are no digits; a number out of range is empty too,
// or clamped to the range when `saturate` is set.
inline std::optional<long long> LeadingDecimal(const char* text, bool saturate = false) {
    if (text == nullptr) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || (errno == ERANGE && !saturate)) return std::nullopt;
    return v;
}

// The whole text as an int: nothing but blanks may come before the number and nothing after it.
inline std::optional<int> WholeDecimal(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return std::nullopt;
    return static_cast<int>(v);
}

// The first header of that (lower-case) name, read by LeadingDecimal.
inline std::optional<long long> HeaderDecimal(const osip_message_t* m, const char* name,
                                              bool saturate = false) {
    osip_header_t* h = nullptr;
    if (m == nullptr || osip_message_header_get_byname(m, name, 0, &h) < 0 || h == nullptr)
        return std::nullopt;
    return LeadingDecimal(h->hvalue, saturate);
}

}  // namespace telvaro::engine::sip
