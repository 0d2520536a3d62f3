// Small helpers shared by the request builders.
#pragma once

#include <eXosip2/eXosip.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "telvaro/engine/sip/osip_helpers.h"

namespace engine_sip {

// To and From values longer than this are refused: a cut host would send the request elsewhere.
constexpr size_t kUrlMax = 99;

using telvaro::engine::sip::StackLock;

// Texts that go into header lines: a line break would start a header of the caller's choosing.
inline bool has_control(const char* text) {
    for (; text != nullptr && *text != '\0'; ++text)
        if (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7f) return true;
    return false;
}

inline void clrspace(std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    osip_clrspace(buf.data());
    text = buf.data();
}

// The address choice writes "127.0.0.1" (and says -1) when nothing better is known: that is still
// the address to write, so its text is used whatever the result.
inline std::string local_address_toward_host(const char* host) {
    char address[128] = "";
    StackLock lock;
    eXosip_guess_ip_for_via(AF_INET, address, sizeof address, host);
    return address;
}

inline std::string local_address_toward(const osip_message_t* request) {
    return local_address_toward_host(
        request != nullptr && request->req_uri != nullptr ? request->req_uri->host : nullptr);
}

// osip2 lower-cases the header name in place, so it must be writable.
inline void add_route(osip_message_t* message, const std::string& route) {
    char name[] = "route";
    std::string value = route;
    osip_message_set_multiple_header(message, name, value.data());
}

inline int attach_body(osip_message_t* message, const std::string& body, const char* type) {
    if (osip_message_set_body(message, body.data(), body.size()) != 0) return -1;
    return osip_message_set_content_type(message, type) == 0 ? 0 : -1;
}

}  // namespace engine_sip
