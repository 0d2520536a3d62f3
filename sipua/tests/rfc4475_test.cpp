// RFC 4475 torture messages sent over UDP to a running stack, each with the answer RFC 3261 asks
// of a user agent. The messages keep their RFC text except for Via, which points at our test peer
// (on loopback) so that an answer can come back, and Content-Length where the case is not about it.
#include <string>
#include <utility>
#include <vector>

#include "ua.h"

namespace sipua::test {
namespace {

struct Fixture {
    const char* name;    // the RFC's name for the message
    const char* text;    // "$VIA" stands for our peer's Via line; lines end in "\n"
    int answer;          // expected status
    const char* header;  // a header line the answer must carry, or ""
};

// clang-format off
const Fixture kFixtures[] = {
    {"ncl", R"(INVITE sip:user@example.com SIP/2.0
Max-Forwards: 254
To: <sip:j.user@example.com>
From: <sip:caller@example.net>;tag=32394234
Call-ID: ncl.0ha0isndaksdj2193423r542w35
CSeq: 0 INVITE
$VIA
Contact: <sip:caller@example53.example.net>
Content-Type: application/sdp
Content-Length: -999

v=0
o=mhandley 29739 7272939 IN IP4 192.0.2.53
s=-
c=IN IP4 192.0.2.53
t=0 0
m=audio 49217 RTP/AVP 0
)", 400, ""},
    {"clerr", R"(INVITE sip:user@example.com SIP/2.0
Max-Forwards: 80
To: sip:j.user@example.com
From: sip:caller@example.net;tag=93942939o2
Contact: <sip:caller@hungry.example.net>
Call-ID: clerr.0ha0isndaksdjweiafasdk3
CSeq: 8 INVITE
$VIA
Content-Type: application/sdp
Content-Length: 9999

v=0
o=mhandley 29739 7272939 IN IP4 192.0.2.155
s=-
c=IN IP4 192.0.2.155
t=0 0
m=audio 49217 RTP/AVP 0
)", 400, ""},
    {"escruri", R"(INVITE sip:user@example.com?Route=%3Csip:example.com%3E SIP/2.0
To: sip:user@example.com
From: sip:caller@example.net;tag=341518
Max-Forwards: 7
Contact: <sip:caller@host39923.example.net>
Call-ID: escruri.23940-asdfhj-aje3br-234q098w-fawerh2q-h4n5
CSeq: 149209342 INVITE
$VIA
Content-Type: application/sdp
Content-Length: 0

)", 400, ""},
    {"unkscm", R"(OPTIONS nobodyKnowsThisScheme:totallyopaquecontent SIP/2.0
To: sip:user@example.com
From: sip:caller@example.net;tag=384
Max-Forwards: 3
Call-ID: unkscm.nasdfasser0q239nwsdfasdkl34
CSeq: 3923423 OPTIONS
$VIA
Content-Length: 0

)", 416, ""},
    {"badvers", R"(OPTIONS sip:t.watson@example.org SIP/7.0
$VIA
Max-Forwards: 70
From: A. Bell <sip:a.g.bell@example.com>;tag=qweoiqpe
To: T. Watson <sip:t.watson@example.org>
Call-ID: badvers.31417@example.com
CSeq: 1 OPTIONS
l: 0

)", 505, ""},
    {"bext01", R"(OPTIONS sip:user@example.com SIP/2.0
To: sip:j_user@example.com
From: sip:caller@example.net;tag=242etr
Max-Forwards: 6
Call-ID: bext01.0ha0isndaksdj
Require: nothingSupportsThis, nothingSupportsThisEither
Proxy-Require: noProxiesSupportThis, norDoAnyProxiesSupportThis
CSeq: 8 OPTIONS
$VIA
Content-Length: 0

)", 420, "Unsupported: nothingSupportsThis, nothingSupportsThisEither"},
    {"intmeth", R"(!interesting-Method0123456789_*+`.%indeed'~ sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too.(doesn't-it)@example.com SIP/2.0
$VIA
To: "BEL:\$BEL NUL:\$NUL DEL:\$DEL" <sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*@example.com>
From: token1~` token2'+_ token3*%!.- <sip:mundane@example.com>;fromParam''~+*_!.-%="<D0><BF><D1><80><D0><B8><D0><B2><D0><B5><D1><82>";tag=_token~1'+`*%!-.
Call-ID: intmeth.word%ZK-!.*_+'@word`~)(><:\/"][?}{
CSeq: 139122385 !interesting-Method0123456789_*+`.%indeed'~
Max-Forwards: 255
extensionHeader-!.%*+_`'~: <D0><BD><D0><B5><D0><BF><D1><80><D0><B5><D0><B2><D0><B7><D0><BE><D0><B9><D0><B4><D0><B5><D0><BD><D0><BD><D1><8B><D0><B9><D0><BF><D0><BE><D0><BD><D0><B5><D0><B4><D0><B5><D0><BB><D1><8C><D0><BD><D0><B8><D0><BA>
Content-Length: 0

)", 501, ""},
    {"novelsc", R"(OPTIONS soap.beep://192.0.2.103:3002 SIP/2.0
To: sip:user@example.com
From: sip:caller@example.net;tag=384
Max-Forwards: 3
Call-ID: novelsc.asdfasser0q239nwsdfasdkl34
CSeq: 3923423 OPTIONS
$VIA
Content-Length: 0

)", 416, ""},
    {"mismatch01", R"(OPTIONS sip:user@example.com SIP/2.0
To: sip:j.user@example.com
From: sip:caller@example.net;tag=34525
Max-Forwards: 6
Call-ID: mismatch01.dj0234sxdfl3
CSeq: 8 INVITE
$VIA
l: 0

)", 400, ""},
    {"mismatch02", R"(NEWMETHOD sip:user@example.com SIP/2.0
To: sip:j.user@example.com
From: sip:caller@example.net;tag=34525
Max-Forwards: 6
Call-ID: mismatch02.dj0234sxdfl3
CSeq: 8 INVITE
Contact: <sip:caller@host.example.net>
$VIA
Content-Type: application/sdp
l: 0

)", 501, ""},
    {"unksm2", R"(OPTIONS sip:user@example.com SIP/2.0
To: isbn:2983792873
From: <http://www.example.com>;tag=3234233
Call-ID: unreason.1234ksdfak3j2erwedfsASdf
CSeq: 35 OPTIONS
Max-Forwards: 70
$VIA
Content-Length: 0

)", 200, ""},
    {"ltgtruri", R"(INVITE <sip:user@example.com> SIP/2.0
To: sip:user@example.com
From: sip:caller@example.net;tag=39291
Max-Forwards: 23
Call-ID: ltgtruri.1@192.0.2.5
CSeq: 1 INVITE
$VIA
Contact: <sip:caller@host5.example.net>
Content-Length: 0

)", 400, ""},
    {"lwsruri", R"(INVITE sip:user@example.com; lr SIP/2.0
To: sip:user@example.com;tag=3xfe-9921883-z9f
From: sip:caller@example.net;tag=231413434
Max-Forwards: 5
Call-ID: lwsruri.asdfasdoeoi2323-asdfwrn23-asd834rk423
CSeq: 2130706432 INVITE
$VIA
Contact: <sip:caller@host1.example.net>
Content-Length: 0

)", 400, ""},
    {"lwsstart", R"(INVITE  sip:user@example.com  SIP/2.0
Max-Forwards: 8
To: sip:user@example.com
From: sip:caller@example.net;tag=8814
Call-ID: lwsstart.dfknq234oi243099adsdfnawe3@example.com
CSeq: 1893884 INVITE
$VIA
Contact: <sip:caller@host1.example.net>
Content-Length: 0

)", 400, ""},
    {"badaspec", R"(OPTIONS sip:user@example.org SIP/2.0
$VIA
Max-Forwards: 70
From: "Bell, Alexander" <sip:a.g.bell@example.com>;tag=433423
To: "Watson, Thomas" < sip:t.watson@example.org >
Call-ID: badaspec.sdf0234n2nds0a099u23h3hnnw009cdkne3
Accept: application/sdp
CSeq: 3923239 OPTIONS
l: 0

)", 400, ""},
    // Not from the RFC: line breaks before the start line are skipped (RFC 3261 7.5).
    {"leadingcrlf", R"(
OPTIONS sip:user@example.com SIP/2.0
$VIA
To: <sip:user@example.com>
From: <sip:caller@example.net>;tag=5546
Call-ID: leadingcrlf.1
CSeq: 1 OPTIONS
Max-Forwards: 70
Content-Length: 0

)", 200, ""},
    // Not from the RFC: a body in a coding we cannot read is refused, never shown as raw bytes.
    {"gzipmsg", R"(MESSAGE sip:user@example.com SIP/2.0
$VIA
To: <sip:user@example.com>
From: <sip:caller@example.net>;tag=5544
Call-ID: gzipmsg.1
CSeq: 1 MESSAGE
Max-Forwards: 70
Content-Type: text/plain
Content-Encoding: gzip
Content-Length: 5

hello
)", 415, "Accept-Encoding: identity"},
    {"identitymsg", R"(MESSAGE sip:user@example.com SIP/2.0
$VIA
To: <sip:user@example.com>
From: "a < b" <sip:caller@example.net>;tag=5545
Call-ID: identitymsg.1
CSeq: 1 MESSAGE
Max-Forwards: 70
Content-Type: text/plain
Content-Encoding: identity
Content-Length: 5

hello
)", 200, ""},
};
// clang-format on

std::string Datagram(const Fixture& f, int peerPort) {
    std::string text = f.text;
    const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort) +
                            ";branch=z9hG4bK" + std::string(f.name) + "x1";
    text.replace(text.find("$VIA"), 4, via);
    // Control characters the RFC puts inside a quoted string, NUL among them.
    for (const auto& [mark, byte] :
         {std::pair<std::string, char>{"$BEL", '\x07'}, {"$NUL", '\0'}, {"$DEL", '\x7f'}}) {
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), 1, byte);
    }
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

class Rfc4475Test : public UaTest {};

TEST_F(Rfc4475Test, EachMessageGetsItsAnswer) {
    RawPeer peer;
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        peer.SendTo(port_, Datagram(f, peer.port()));
        // What reaches the application is answered 200, as an OPTIONS would be.
        while (Event e = Next(300ms)) {
            Locked lock;
            eXosip_options_send_answer(e->tid, 200, nullptr);
        }
        const std::string got = peer.Receive(2s);
        EXPECT_EQ(got.rfind("SIP/2.0 " + std::to_string(f.answer) + " ", 0), 0u) << got;
        if (*f.header != '\0') {
            EXPECT_NE(got.find(f.header), std::string::npos) << got;
        }
        EXPECT_EQ(peer.Receive(100ms), "");
    }
}

std::string OptionsFrom(int peerPort, const std::string& id) {
    return "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(peerPort) + ";rport;branch=z9hG4bK" + id +
           "\r\nFrom: <sip:t@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: " + id +
           "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// Requests nobody answers pile up as server transactions only up to the cap; beyond it they get
// 503 at once, and room made by answers is usable again.
TEST_F(Rfc4475Test, ServerTransactionsAreCapped) {
    const int cap = 3;
    {
        Locked lock;
        ASSERT_EQ(eXosip_set_option(SIPUA_OPT_MAX_SERVER_TRANSACTIONS, &cap), 0);
    }
    RawPeer peer;
    std::vector<Event> pending;
    for (int i = 0; i < cap; ++i) {
        peer.SendTo(port_, OptionsFrom(peer.port(), "cap" + std::to_string(i)));
        pending.push_back(NextOf(EXOSIP_MESSAGE_NEW));
        ASSERT_TRUE(pending.back());
    }
    peer.SendTo(port_, OptionsFrom(peer.port(), "over"));
    EXPECT_EQ(peer.Receive(2s).rfind("SIP/2.0 503 ", 0), 0u);
    EXPECT_FALSE(Next(300ms));
    // A retransmission of a request already held is still its transaction's, not refused.
    peer.SendTo(port_, OptionsFrom(peer.port(), "cap0"));
    EXPECT_EQ(peer.Receive(300ms), "");
    {
        Locked lock;
        for (Event& e : pending) eXosip_options_send_answer(e->tid, 200, nullptr);
    }
    for (int i = 0; i < cap; ++i) EXPECT_EQ(peer.Receive(2s).rfind("SIP/2.0 200 ", 0), 0u);
}

// A response that carries a Via besides ours was meant for someone else: dropped unseen.
TEST_F(Rfc4475Test, ResponseWithTwoViasIsDiscarded) {
    RawPeer peer;
    osip_message_t* req = nullptr;
    const std::string to = "<sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ">";
    {
        Locked lock;
        ASSERT_EQ(eXosip_message_build_request(&req, "OPTIONS", to.c_str(), "<sip:alice@127.0.0.1>",
                                               nullptr),
                  0);
        ASSERT_GT(eXosip_message_send_request(req), 0);
    }
    std::string sent = peer.Receive(2s);
    ASSERT_FALSE(sent.empty());
    peer.Answer(sent, 200, "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKother\r\n");
    EXPECT_FALSE(Next(700ms));
    // The proper answer still completes the transaction.
    peer.Answer(sent, 200);
    Event e = NextOf(EXOSIP_MESSAGE_ANSWERED);
    EXPECT_TRUE(e);
}

}  // namespace
}  // namespace sipua::test
