// A received MESSAGE read from the request osip2 parsed out of the text on the wire.
#include <gtest/gtest.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <string>

#include "telvaro/engine/session/instant_message.h"

namespace {

using namespace telvaro::engine;

// Builds a MESSAGE request around the given From, Content-Type and body, and has osip2 parse it
// into `msg`. A null content_type leaves the header out. A null body gives Content-Length 0. A
// parse failure is recorded, but the object is still built, and the destructor frees the message.
struct Parsed {
    explicit Parsed(const std::string& from, const char* content_type, const char* body) {
        std::string text =
            "MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK1\r\n"
            "From: " +
            from +
            ";tag=a\r\nTo: <sip:alice@127.0.0.1>\r\n"
            "Call-ID: c1@127.0.0.1\r\nCSeq: 1 MESSAGE\r\n";
        if (content_type != nullptr) text += std::string("Content-Type: ") + content_type + "\r\n";
        const std::string b = body != nullptr ? body : "";
        text += "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
        osip_message_init(&msg);
        EXPECT_EQ(osip_message_parse(msg, text.c_str(), text.size()), 0) << text;
    }
    ~Parsed() { osip_message_free(msg); }
    osip_message_t* msg = nullptr;
};

constexpr const char* kComposing = "application/im-iscomposing+xml";
// Wraps `state` in an isComposing XML document, the body a composing notice carries.
std::string Composing(const char* state) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">"
               "<state>") +
           state + "</state><contenttype>text/plain</contenttype></isComposing>";
}

// The cases show that the type is matched without regard to case and ignoring parameters. A
// composing body whose state is neither active nor idle is shown as text. Composing without a
// body, or a message without a Content-Type, is ignored.
TEST(InstantMessage, KindByContentTypeAndBody) {
    parser_init();
    const std::string active = Composing("active"), idle = Composing("idle"),
                      neither = Composing("gone");
    const struct {
        const char* type;
        const char* body;
        int kind;
    } cases[] = {
        {"text/plain", "hi", IMShow},
        {"TEXT/Plain; charset=utf-8", "hi", IMShow},
        {"text/html", "<b>hi</b>", IMIgnore},
        {kComposing, active.c_str(), IMComposingActive},
        {"Application/IM-IsComposing+XML", idle.c_str(), IMComposingIdle},
        {kComposing, neither.c_str(), IMShow},
        {kComposing, nullptr, IMIgnore},
        {nullptr, "hi", IMIgnore},
        {"application/octet-stream", "active", IMIgnore},
    };
    for (const auto& c : cases) {
        Parsed m("<sip:bob@127.0.0.1>", c.type, c.body);
        EXPECT_EQ(IMType(m.msg), c.kind)
            << (c.type ? c.type : "(none)") << " " << (c.body ? c.body : "(none)");
    }
    EXPECT_EQ(IMType(nullptr), IMIgnore);
}

TEST(InstantMessage, ContentAndUsersAsReceived) {
    parser_init();
    {
        // Bytes that are no UTF-8 and a NUL reach the window as they came, whole.
        const std::string body("caf\xc3\xa9 \xff\0x", 9);
        const std::string text =
            "MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK1\r\n"
            "From: \"Bob\" <sip:Bob.B@example.org:5070>;tag=a\r\n"
            "To: <sip:alice@127.0.0.1>\r\nCall-ID: c1\r\nCSeq: 1 MESSAGE\r\n"
            "Content-Type: text/plain\r\nContent-Length: 9\r\n\r\n" +
            body;
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        ASSERT_EQ(osip_message_parse(m, text.c_str(), text.size()), 0);
        ASSERT_TRUE(IMContent(m).has_value());
        EXPECT_EQ(IMContent(m)->toStdString(), body);
        // The user part keeps its dot and its case; the display name and the port are dropped.
        EXPECT_EQ(IMFromUser(m), "Bob.B");
        EXPECT_EQ(IMToUser(m), "alice");
        osip_message_free(m);
    }
    Parsed no_body("<sip:bob@127.0.0.1>", "text/plain", nullptr);
    // A body of length 0 yields no content at all rather than an empty text.
    EXPECT_FALSE(IMContent(no_body.msg).has_value());
    // A From without a user part names no one.
    Parsed no_user("<sip:127.0.0.1>", "text/plain", "hi");
    EXPECT_TRUE(IMFromUser(no_user.msg).isEmpty());
    // A null message likewise gives an empty user.
    EXPECT_TRUE(IMFromUser(nullptr).isEmpty());
}

TEST(InstantMessage, NothingIsSentWithoutAnAccountOrWithACutText) {
    // There is no account in this test, so nothing is sent and -1 is returned.
    EXPECT_EQ(SendInstantMessage("bob", "hello"), -1);
    // The length argument keeps the NUL inside the text, and a text containing a NUL is refused
    // with -1.
    EXPECT_EQ(SendInstantMessage("bob", QByteArray("a\0b", 3)), -1);
}

}  // namespace
