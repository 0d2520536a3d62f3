/*
 * Text helpers for building and reading SIP requests. They check a URL by parsing it as a From
 * value, build the DTMF INFO body and the is-composing documents, join a response's Service-Route
 * headers, and derive the registration refresh period from a response's expiry values. None keeps
 * state; each works only on its arguments.
 */
#include <cerrno>
#include <cstdlib>
#include <string>

#include "telvaro/engine/sip/osip_helpers.h"
#include "telvaro/engine/sip/requests.h"

namespace {

constexpr size_t kRouteSetMax = 2047;

using telvaro::engine::sip::LeadingDecimal;

}  // namespace

// Returns 0 when the text parses as a From header value, else -1; the parsed value is freed either
// way.
int check_sip_url(const char* text) {
    if (text == nullptr) return -1;
    osip_from_t* from = nullptr;
    if (osip_from_init(&from) != 0) return -1;
    int rc = osip_from_parse(from, text);
    osip_from_free(from);
    return rc == 0 ? 0 : -1;
}

// For '5' this gives "Signal=5\r\nDuration=250\r\n"; the digit itself is not checked here.
std::string dtmf_info_body(char digit) {
    return std::string("Signal=") + digit + "\r\nDuration=250\r\n";
}

// Mode 1 gives the active state with a 60-second refresh and mode 2 the idle state with 0. Any
// other mode gives null, which callers treat as a refusal.
const char* iscomposing_body(int mode) {
    switch (mode) {
        case 1:
            return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "      <isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">\n"
                   "      <state>active</state>\n"
                   "<refresh>60</refresh>\n"
                   "</isComposing>";
        case 2:
            return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "      <isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">\n"
                   "      <state>idle</state>\n"
                   "<refresh>0</refresh>\n"
                   "</isComposing>";
        default:
            return nullptr;
    }
}

std::string service_route_of(const osip_message_t* response) {
    std::string set;
    if (response == nullptr) return set;
    osip_header_t* header = nullptr;
    for (int pos = osip_message_header_get_byname(response, "service-route", 0, &header); pos >= 0;
         pos = osip_message_header_get_byname(response, "service-route", pos + 1, &header)) {
        if (header == nullptr || header->hvalue == nullptr || header->hvalue[0] == '\0') continue;
        std::string value = header->hvalue;
        // This is the room left after the comma that a non-empty set needs. With the set at 2040
        // characters, a 10-character value finds room 6 and is skipped, though a later shorter
        // value can still fit.
        size_t room = kRouteSetMax - set.size() - (set.empty() ? 0 : 1);
        if (set.size() >= kRouteSetMax || value.size() > room) continue;
        if (!set.empty()) set += ',';
        set += value;
    }
    return set;
}

int registration_refresh_period(const osip_message_t* response, int current) {
    long long period = current;
    auto* message = const_cast<osip_message_t*>(response);
    if (message != nullptr) {
        // The period is the expiry plus 60 seconds, and a Contact expires parameter, read second,
        // wins over the Expires header. Clamping keeps it within 20..3600: Expires 3600 gives
        // 3660, which is cut to 3600, and with no response the current value is clamped the same
        // way.
        if (auto value = telvaro::engine::sip::HeaderDecimal(message, "expires"))
            period = *value + 60;
        osip_contact_t* contact = nullptr;
        osip_generic_param_t* param = nullptr;
        if (osip_message_get_contact(message, 0, &contact) >= 0 && contact != nullptr &&
            osip_contact_param_get_byname(contact, const_cast<char*>("expires"), &param) == 0 &&
            param != nullptr) {
            if (auto value = LeadingDecimal(param->gvalue)) period = *value + 60;
        }
    }
    if (period > 3600) period = 3600;
    if (period < 20) period = 20;
    return static_cast<int>(period);
}
