/*
 * Checks the SIP text helpers from requests.h against messages parsed by osip: the refresh period
 * read from a registration answer, the Service-Route set, the DTMF and isComposing bodies, SIP URL
 * checks, and the kind and text of an incoming MESSAGE. Response and Message each build a complete
 * wire message around the headers or body under test, parse it, and free it on destruction, so
 * each case states only what differs. Both call parser_init before parsing.
 */
#include <gtest/gtest.h>

#include <string>

#include "telvaro/engine/sip/requests.h"

namespace {

// A parsed registration answer with the given extra header lines.
struct Response {
    // The fixed lines make a full 200 to a REGISTER, so only the extra headers decide what the
    // helpers read; Content-Length comes after them to close the header section.
    explicit Response(const std::string& headers) {
        parser_init();
        std::string text =
            "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
            "From: <sip:a@one.test>;tag=1\r\nTo: <sip:a@one.test>;tag=2\r\nCall-ID: c1\r\n"
            "CSeq: 1 REGISTER\r\n" +
            headers + "Content-Length: 0\r\n\r\n";
        osip_message_init(&msg);
        EXPECT_EQ(osip_message_parse(msg, text.c_str(), text.size()), 0);
    }
    ~Response() { osip_message_free(msg); }
    // Copies are deleted because the destructor frees msg, and two copies would free it twice.
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    osip_message_t* msg = nullptr;
};

// The expected periods fit a grant of N seconds becoming N+60, held within 20..3600: Expires 0
// gives 60, a contact expires=10 gives 70, Expires 3600 gives 3660 cut to 3600, and -500 gives 20.
// With no grant, the current period is clamped to the same range. Text that is not a whole number,
// or that overflows, leaves the current 1800 as it is.
TEST(SipRequestText, RefreshPeriodFromTheGrant) {
    struct Case {
        const char* name;
        std::string headers;
        int current, period;
    } cases[] = {
        {"expires header", "Expires: 3600\r\n", 1800, 3600},
        {"expires 0", "Expires: 0\r\n", 1800, 60},
        {"contact parameter wins", "Contact: <sip:a@127.0.0.1>;expires=10\r\nExpires: 3600\r\n",
         1800, 70},
        {"only the first contact counts",
         "Contact: <sip:a@127.0.0.1>;expires=100, <sip:a@127.0.0.2>;expires=900\r\n", 1800, 160},
        {"nothing granted: clamped high", "", 5000, 3600},
        {"nothing granted: clamped low", "", 5, 20},
        {"nothing granted: kept", "", 1860, 1860},
        {"not a number", "Expires: soon\r\n", 1800, 1800},
        {"huge", "Expires: 99999999999999999999\r\n", 1800, 1800},
        {"negative", "Expires: -500\r\n", 1800, 20},
    };
    for (const auto& c : cases) {
        Response r(c.headers);
        EXPECT_EQ(registration_refresh_period(r.msg, c.current), c.period) << c.name;
    }
    // A missing message counts as no grant, so the current 10 is raised to the low bound of 20.
    EXPECT_EQ(registration_refresh_period(nullptr, 10), 20);
}

TEST(SipRequestText, ServiceRouteSet) {
    Response two(
        "Service-Route: <sip:orig@127.0.0.1:5070;lr>\r\n"
        "Service-Route: <sip:scscf@127.0.0.1:5071;lr>\r\n");
    // Each Service-Route header adds one entry in header order, joined by a comma with no space.
    EXPECT_EQ(service_route_of(two.msg),
              "<sip:orig@127.0.0.1:5070;lr>,<sip:scscf@127.0.0.1:5071;lr>");
    Response none("");
    EXPECT_EQ(service_route_of(none.msg), "");
    // A value that would overflow the set is skipped; a later one that fits is kept.
    std::string big = "<sip:" + std::string(2040, 'x') + ";lr>";
    Response overflow("Service-Route: <sip:a;lr>\r\nService-Route: " + big +
                      "\r\nService-Route: <sip:b;lr>\r\n");
    EXPECT_EQ(service_route_of(overflow.msg), "<sip:a;lr>,<sip:b;lr>");
}

TEST(SipRequestText, Bodies) {
    // The body is the digit as given plus a fixed Duration of 250, for # as for a number.
    EXPECT_EQ(dtmf_info_body('#'), "Signal=#\r\nDuration=250\r\n");
    EXPECT_EQ(dtmf_info_body('7'), "Signal=7\r\nDuration=250\r\n");
    EXPECT_STREQ(iscomposing_body(1),
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "      <isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">\n"
                 "      <state>active</state>\n<refresh>60</refresh>\n</isComposing>");
    EXPECT_STREQ(iscomposing_body(2),
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "      <isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">\n"
                 "      <state>idle</state>\n<refresh>0</refresh>\n</isComposing>");
    // Only 1 (active, refresh 60) and 2 (idle, refresh 0) give a body here; 0 gives null.
    EXPECT_EQ(iscomposing_body(0), nullptr);
}

TEST(SipRequestText, SipUrls) {
    // Both a bare URI and one with a display name and port are accepted; text that does not parse
    // and null both give -1.
    parser_init();
    EXPECT_EQ(check_sip_url("sip:alice@one.test"), 0);
    EXPECT_EQ(check_sip_url("Alice <sip:alice@one.test:5070>"), 0);
    EXPECT_EQ(check_sip_url("alice at one"), -1);
    EXPECT_EQ(check_sip_url(nullptr), -1);
}

}  // namespace

namespace {

// A parsed MESSAGE with the given Content-Type (none when empty) and body.
struct Message {
    // An empty type leaves out the Content-Type line entirely. Content-Length counts the body's
    // bytes, so a body holding a NUL keeps its full length.
    Message(const std::string& type, const std::string& body) {
        parser_init();
        std::string text =
            "MESSAGE sip:a@one.test SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
            "From: <sip:b@one.test>;tag=1\r\nTo: <sip:a@one.test>\r\nCall-ID: m1\r\n"
            "CSeq: 1 MESSAGE\r\n" +
            (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        osip_message_init(&msg);
        EXPECT_EQ(osip_message_parse(msg, text.data(), text.size()), 0) << text;
    }
    ~Message() { osip_message_free(msg); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    osip_message_t* msg = nullptr;
};

}  // namespace

// Type and subtype are matched without regard to case, and parameters such as charset are ignored;
// any other type, and a message with no Content-Type, is refused.
TEST(SipRequestText, IncomingMessagesByType) {
    const struct {
        const char* type;
        int kind;
    } cases[] = {
        {"text/plain", IM_TEXT},
        {"text/plain;charset=UTF-8", IM_TEXT},
        {"TEXT/Plain; charset=ISO-8859-1", IM_TEXT},
        {"application/im-iscomposing+xml", IM_COMPOSING_ACTIVE},
        {"text/html", IM_REFUSED},
        {"application/octet-stream", IM_REFUSED},
        {"message/imdn+xml", IM_REFUSED},
        {"application/vnd.gsma.rcs-ft-http+xml", IM_REFUSED},
        {"", IM_REFUSED},
    };
    for (const auto& c : cases) {
        Message m(c.type, "x");
        EXPECT_EQ(incoming_message_kind(m.msg), c.kind) << c.type;
    }
    EXPECT_EQ(incoming_message_kind(nullptr), IM_REFUSED);
    EXPECT_STREQ(IM_ACCEPTED_TYPES, "text/plain, application/im-iscomposing+xml");
}

TEST(SipRequestText, IncomingTextIsReadAsUtf8) {
    const struct {
        std::string body, text;
    } cases[] = {
        {"Hello", "Hello"},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
         "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        // Latin-1 bytes, a cut sequence, an overlong form and a surrogate are not characters.
        {"caf\xe9!", "caf\xef\xbf\xbd!"},
        {"a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // Valid UTF-8 passes through unchanged, a NUL byte included. In the invalid cases, the
    // expected text has one three-byte replacement sequence per rejected byte: the cut two-byte
    // tail gives two, and the surrogate's three bytes give three.
    for (const auto& c : cases) {
        Message m("text/plain;charset=utf-8", c.body);
        EXPECT_EQ(incoming_message_text(m.msg), c.text) << c.body;
    }
    // A null message gives an empty text.
    EXPECT_EQ(incoming_message_text(nullptr), "");
}
