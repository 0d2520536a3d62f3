// Malformed and torture datagrams through the receive path: each is dropped (or answered)
// without harm, and the stack still serves a well-formed request afterwards.
#include <string>
#include <vector>

#include "ua.h"

namespace sipua::test {
namespace {

// Builds a well-formed OPTIONS request whose Via branch and Call-ID both carry callId, so every
// case and follow-up can be told apart; extra lines go just before Content-Length, which is
// computed from body.
std::string Options(const std::string& callId, const std::string& extra = "",
                    const std::string& body = "") {
    return "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bK" +
           callId +
           "\r\n"
           "From: <sip:t@127.0.0.1>;tag=1\r\n"
           "To: <sip:alice@127.0.0.1>\r\n"
           "Call-ID: " +
           callId +
           "\r\n"
           "CSeq: 1 OPTIONS\r\n"
           "Max-Forwards: 70\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Deletes from the first occurrence of "header:" through the CRLF that ends that line; the message
// comes back unchanged when the header is absent.
std::string Without(std::string msg, const std::string& header) {
    auto pos = msg.find(header + ":");
    if (pos != std::string::npos) msg.erase(pos, msg.find("\r\n", pos) + 2 - pos);
    return msg;
}

// Pairs a label for SCOPED_TRACE with the exact bytes sent.
struct Torture {
    const char* name;
    std::string datagram;
};

std::vector<Torture> Cases() {
    // About 60 KB of header value, so the datagram still fits in one UDP packet.
    std::string huge(60000, 'a');
    std::string withNul = Options("nul1");
    // The explicit length 12 keeps the embedded NUL; built from the bare literal, the string would
    // stop at it.
    withNul.insert(withNul.find("To:"), std::string("X-Nul: a\0b\r\n", 12));
    std::string body = "0123456789";
    std::string longBody = Options("len1");
    // With an empty body, Options writes "Content-Length: 0", which is 17 characters; the new
    // value claims 99999 bytes that never follow.
    longBody.replace(longBody.find("Content-Length: 0"), 17, "Content-Length: 99999");
    std::string negBody = Options("len2");
    negBody.replace(negBody.find("Content-Length: 0"), 17, "Content-Length: -5");
    std::string shortBody = Options("len3", "", body);
    // The 10-byte body gives "Content-Length: 10" (18 characters); declaring 4 leaves six bytes
    // trailing the declared body.
    shortBody.replace(shortBody.find("Content-Length: 10"), 18, "Content-Length: 4");
    return {
        {"empty line only", "\r\n"},
        {"garbage", "\x01\x02\x03 not sip at all"},
        {"request line only", "OPTIONS sip:a@b SIP/2.0\r\n\r\n"},
        {"no Via", Without(Options("v1"), "Via")},
        {"no From", Without(Options("f1"), "From")},
        {"no To", Without(Options("t1"), "To")},
        {"no Call-ID", Without(Options("c1"), "Call-ID")},
        {"no CSeq", Without(Options("s1"), "CSeq")},
        {"CSeq method differs",
         [] {
             std::string m = Options("s2");
             // "1 OPTIONS" is 9 characters and occurs only in the CSeq line, because the request
             // line reads "OPTIONS sip".
             m.replace(m.find("1 OPTIONS"), 9, "1 INVITE");
             return m;
         }()},
        {"CSeq not a number",
         [] {
             std::string m = Options("s3");
             m.replace(m.find("1 OPTIONS"), 9, "x OPTIONS");
             return m;
         }()},
        {"CSeq overflows",
         [] {
             std::string m = Options("s4");
             // Twenty digits exceed what a 64-bit integer can hold.
             m.replace(m.find("1 OPTIONS"), 9, "99999999999999999999 OPTIONS");
             return m;
         }()},
        {"Content-Length beyond the datagram", longBody},
        {"negative Content-Length", negBody},
        {"Content-Length shorter than the body", shortBody},
        {"huge header", Options("h1", "X-Huge: " + huge + "\r\n")},
        {"many headers",
         [] {
             std::string extra;
             // 2000 distinct headers, X-H0 through X-H1999.
             for (int i = 0; i < 2000; ++i) extra += "X-H" + std::to_string(i) + ": v\r\n";
             return Options("h2", extra);
         }()},
        {"NUL byte in a header", withNul},
        {"NUL bytes only", std::string(64, '\0')},
        {"bad request URI",
         [] {
             std::string m = Options("u1");
             // Replaces the 19 characters of the request URI; the To header's copy is followed by
             // ">" rather than " SIP", so it is untouched.
             m.replace(m.find("sip:alice@127.0.0.1 SIP"), 19, "sip:@@@:::");
             return m;
         }()},
        {"bad status code",
         "SIP/2.0 99999 Odd\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKx\r\n"
         "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: r1\r\n"
         "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"},
        {"stray response",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKnone\r\n"
         "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\nCall-ID: r2\r\n"
         "CSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n"},
        {"unterminated headers", "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4"},
        {"broken Via",
         [] {
             std::string m = Options("v2");
             // The 23 characters of protocol, host and port go, leaving ";;;;rport;branch=...".
             m.replace(m.find("SIP/2.0/UDP 127.0.0.1:9"), 23, ";;;");
             return m;
         }()},
        {"bad From",
         [] {
             std::string m = Options("f2");
             m.replace(m.find("<sip:t@127.0.0.1>"), 17, "<<<>>>");
             return m;
         }()},
        {"lone ACK",
         [] {
             std::string m = Options("a1");
             // The first 7 characters, "OPTIONS", become ACK, and the CSeq is changed to match, so
             // the only oddity is an ACK that no INVITE transaction expects.
             m.replace(m.find("OPTIONS sip"), 7, "ACK");
             m.replace(m.find("1 OPTIONS"), 9, "1 ACK");
             return m;
         }()},
    };
}

class TortureTest : public UaTest {};

TEST_F(TortureTest, MalformedDatagramsAreHarmless) {
    RawPeer peer;
    // All cases go out back to back before any event is read, so the stack must survive the whole
    // burst.
    for (const Torture& t : Cases()) {
        SCOPED_TRACE(t.name);
        peer.SendTo(port_, t.datagram);
    }
    // A well-formed request still reaches the application, once.
    peer.SendTo(port_, Options("good1"));
    int good = 0;
    // The loop ends after 1500 ms without an event; any torture case the parser tolerates may also
    // surface as a new request here.
    while (Event e = Next(1500ms)) {
        ASSERT_EQ(e->type, EXOSIP_MESSAGE_NEW);
        ASSERT_NE(e->request, nullptr);
        std::string callId = e->request->call_id->number;
        // Tolerated oddities the parser accepts are fine; the good one must be there.
        if (callId == "good1") ++good;
        // Each accepted request is answered under the stack lock, so the peer gets at least one
        // response.
        eXosip_lock();
        eXosip_options_send_answer(e->tid, 200, nullptr);
        eXosip_unlock();
    }
    EXPECT_EQ(good, 1);
    // The first datagram back need only be a SIP response; it may answer any accepted request, and
    // rfind at position 0 is a prefix test.
    std::string answer = peer.Receive(2s);
    EXPECT_EQ(answer.rfind("SIP/2.0 ", 0), 0u) << answer;
}

// Pairs each case with its own good request (after0, after1, ...) so a failure points at the case
// that broke the stack.
TEST_F(TortureTest, EachDatagramAloneThenAGoodOne) {
    RawPeer peer;
    int n = 0;
    for (const Torture& t : Cases()) {
        SCOPED_TRACE(t.name);
        peer.SendTo(port_, t.datagram);
        std::string id = "after" + std::to_string(n++);
        peer.SendTo(port_, Options(id));
        bool seen = false;
        // Events for other requests are freed unanswered; the loop stops at the matching Call-ID
        // or after 1000 ms of silence.
        while (Event e = Next(1000ms)) {
            if (e->request && e->request->call_id &&
                std::string(e->request->call_id->number) == id) {
                seen = true;
                break;
            }
        }
        EXPECT_TRUE(seen);
    }
}

// Builds a request from the peer: Via and Contact carry peerPort so answers return to the RawPeer,
// an empty toTag leaves To untagged, and CSeq is always 5.
std::string Request(const std::string& method, const std::string& callId, const std::string& toTag,
                    int peerPort, const std::string& extra = "", const std::string& body = "") {
    return method +
           " sip:alice@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(peerPort) + ";rport;branch=z9hG4bK" + method + callId +
           "\r\n"
           "From: <sip:t@127.0.0.1>;tag=1\r\n"
           "To: <sip:alice@127.0.0.1>" +
           (toTag.empty() ? "" : ";tag=" + toTag) +
           "\r\n"
           "Call-ID: " +
           callId +
           "\r\n"
           "CSeq: 5 " +
           method +
           "\r\n"
           "Contact: <sip:t@127.0.0.1:" +
           std::to_string(peerPort) +
           ">\r\n"
           "Max-Forwards: 70\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Requests that name dialogs or transactions we do not have get 481; strays are dropped.
TEST_F(TortureTest, UnknownDialogsAndStrays) {
    RawPeer peer;
    const struct {
        std::string datagram;
        const char* answer;  // start of the expected answer, "" for none
    } cases[] = {
        {Request("BYE", "d1", "nosuch", peer.port()), "SIP/2.0 481"},
        {Request("INFO", "d2", "nosuch", peer.port()), "SIP/2.0 481"},
        {Request("NOTIFY", "d3", "nosuch", peer.port(), "Event: presence\r\n"), "SIP/2.0 481"},
        {Request("SUBSCRIBE", "d4", "nosuch", peer.port(), "Event: presence\r\n"), "SIP/2.0 481"},
        {Request("CANCEL", "d5", "", peer.port()), "SIP/2.0 481"},
        {Request("ACK", "d6", "nosuch", peer.port()), ""},
        {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) +
             ";branch=z9hG4bKgone\r\nFrom: <sip:alice@127.0.0.1>;tag=a\r\n"
             "To: <sip:b@127.0.0.1>;tag=b\r\nCall-ID: d7\r\nCSeq: 1 INVITE\r\n"
             "Content-Length: 0\r\n\r\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram.substr(0, c.datagram.find("\r\n")));
        peer.SendTo(port_, c.datagram);
        // Where no answer is expected, silence is judged over 300 ms only.
        std::string got = peer.Receive(std::string(c.answer).empty() ? 300ms : 2s);
        if (std::string(c.answer).empty()) {
            EXPECT_TRUE(got.empty()) << got;
        } else {
            EXPECT_EQ(got.rfind(c.answer, 0), 0u) << got;
        }
    }
    // None of these datagrams may reach the application as an event.
    EXPECT_FALSE(Next(300ms));
}

// An INVITE whose SDP is garbage still arrives as a call; its SDP reads as nothing.
TEST_F(TortureTest, InviteWithBrokenSdp) {
    RawPeer peer;
    // The body declares SDP but holds an empty m= line and control bytes.
    peer.SendTo(port_, Request("INVITE", "s1", "", peer.port(), "Content-Type: application/sdp\r\n",
                               "v=0\r\nm=\r\n\x01\x02"));
    Event invite = NextOf(EXOSIP_CALL_INVITE);
    ASSERT_TRUE(invite);
    // The result may be null when the body does not parse, and the media getters must yield null
    // either way.
    sdp_message_t* sdp = eXosip_get_remote_sdp(invite->did);
    EXPECT_EQ(eXosip_get_audio_media(sdp), nullptr);
    EXPECT_EQ(eXosip_get_audio_connection(sdp), nullptr);
    // The test owns the returned message and frees it when present.
    if (sdp) sdp_message_free(sdp);
    // The lock is held through the answer; a return of 0 shows the INVITE transaction still exists
    // to take the 415.
    Locked lock;
    EXPECT_EQ(eXosip_call_send_answer(invite->tid, 415, nullptr), 0);
}

}  // namespace
}  // namespace sipua::test
