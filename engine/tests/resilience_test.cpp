// The engine driven by telvaro-engine against real peers when peers, networks and users misbehave:
// calls and registrations must end or recover by themselves, and the process must exit cleanly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "engine_at_proxy.h"

namespace telvaro::testkit {
namespace {

using namespace std::chrono;

// A UDP socket on 127.0.0.1:`port` that sends empty RTCP receiver reports.
class UdpSender {
  public:
    explicit UdpSender(int port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~UdpSender() {
        if (fd_ >= 0) close(fd_);
    }
    bool bound() const { return bound_; }
    void SendRtcp(int to_port) {
        const uint8_t rr[8] = {0x80, 201, 0, 1, 0x12, 0x34, 0x56, 0x78};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(to_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd_, rr, sizeof rr, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

  private:
    int fd_;
    bool bound_ = false;
};

class Resilience : public EngineAtProxy {
  protected:
    // An engine without account that callers reach directly on `sip_port_`.
    std::unique_ptr<EngineDriver> StartDirect(std::vector<std::string> extra = {}) {
        sip_port_ = FreeUdpPort();
        std::vector<std::string> args{"--sip-port", std::to_string(sip_port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<EngineDriver>(args);
    }
    std::string Engine() const { return "127.0.0.1:" + std::to_string(sip_port_); }
    int sip_port_ = 0;
    int rtp_port_ = FreeRtpPortPair();  // ours
    int peer_rtp_ = FreeRtpPortPair();  // a sipp peer's
};

// A scenario of ours whose [mline] stands for `lines`: several lines, which -key cannot carry.
fs::path WithMediaLines(const TempDir& dir, const std::string& name, const std::string& lines) {
    std::ifstream in(Scenario(name));
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    xml.replace(xml.find("[mline]"), 7, lines);
    const fs::path out = dir / name;
    std::ofstream(out) << xml;
    return out;
}

fs::path ScenarioFor(const TempDir& dir, const std::string& name, const std::string& mline) {
    return mline.find('\n') == std::string::npos ? Scenario(name)
                                                 : WithMediaLines(dir, name, mline);
}

// A signal ends the calls with BYE, unregisters and exits within the cap, as "quit" does.
TEST_F(Resilience, QuitSignalsEndCallsAndUnregister) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        auto d = Start();
        Sipp callee(Scenario("callee.xml"), "", {}, 30);
        const std::string bob = "bob" + User();
        RegisterPeer(bob, callee.port());
        d->Send("call " + bob);
        ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d) << callee.messages();
        const auto start = steady_clock::now();
        EXPECT_EQ(d->Signal(sig, 5000ms), 0) << Describe(*d);
        EXPECT_LT(steady_clock::now() - start, 5s);
        EXPECT_TRUE(d->Expect("unregistered 0", 100ms)) << Describe(*d);
        // The callee got its BYE.
        EXPECT_EQ(callee.wait(5000ms), 0) << callee.log() << callee.messages();
    }
}

// Requests the phone does not take get the answer that says why; OPTIONS says whether a call
// would be taken.
TEST_F(Resilience, RefusedMethodsAndOptions) {
    auto d = Start();
    Sipp publish(Scenario("publish_405.xml"), Proxy(), {"-s", User()});
    EXPECT_EQ(publish.wait(15000ms), 0) << publish.log() << publish.messages();
    // One line busy, four free: OPTIONS is still 200.
    Sipp caller(Scenario("caller.xml"), Proxy(), {"-s", User()}, 40);
    ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d) << caller.log();
    Sipp options(SipFixture("options_uac.xml"), Proxy(), {"-s", User()});
    EXPECT_EQ(options.wait(15000ms), 0) << options.log() << options.messages();
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// Two accounts of one user at two registrars on one host, one realm: each registers and
// unregisters with its own password, through the engine's own event thread.
TEST_F(Resilience, CredentialsAreTheAccountsOwn) {
    Sipp one(Scenario("registrar_account.xml"), "", {"-key", "user", "alice", "-key", "pw", "pw1"});
    Sipp two(Scenario("registrar_account.xml"), "", {"-key", "user", "alice", "-key", "pw", "pw2"});
    EngineDriver d({"--account", "alice:pw1@127.0.0.1:" + std::to_string(one.port()), "--account",
                    "alice:pw2@127.0.0.1:" + std::to_string(two.port())});
    // The two register side by side: either may be first.
    const auto registered = [&](const char* line) {
        return WaitFor([&] { return d.Output().find(line) != std::string::npos; }, 10000ms);
    };
    EXPECT_TRUE(registered("registered 0")) << Describe(d) << one.messages();
    EXPECT_TRUE(registered("registered 1")) << Describe(d) << two.messages();
    EXPECT_EQ(d.Quit(5000ms), 0) << Describe(d);
    EXPECT_EQ(one.wait(5000ms), 0) << one.log() << one.messages();
    EXPECT_EQ(two.wait(5000ms), 0) << two.log() << two.messages();
}

// An INVITE repeated after our 200 is the same call: it gets the 200 again, never a second line.
TEST_F(Resilience, InviteRepeatedAfterTheAnswerIsTheSameCall) {
    auto d = StartDirect();
    Sipp caller(Scenario("invite_again.xml"), Engine(), {"-s", "alice"}, 30);
    ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d) << caller.log();
    d->Send("answer 1");
    EXPECT_EQ(caller.wait(15000ms), 0) << caller.log() << caller.messages();
    EXPECT_TRUE(d->Expect("event 25 CALL_CLOSED line=1")) << Describe(*d);
    EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
    EXPECT_EQ(Count(d->Output(), "CALL_INVITE"), 1) << Describe(*d);
    EXPECT_EQ(Count(d->Output(), "line 2"), 0) << Describe(*d);
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// A caller whose CANCEL never arrives: after the ring time the call is declined and the line free.
TEST_F(Resilience, CallNobodyAnswersIsDeclinedAfterTheRingTime) {
    auto d = StartDirect({"--ring-timeout", "3"});
    Sipp caller(Scenario("caller_vanishes.xml"), Engine(), {"-s", "alice"}, 30);
    ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d) << caller.log();
    const auto start = steady_clock::now();
    EXPECT_TRUE(d->Expect("event 25 CALL_CLOSED line=1", 10000ms)) << Describe(*d);
    EXPECT_GE(steady_clock::now() - start, 2s);
    EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
    EXPECT_EQ(caller.wait(10000ms), 0) << caller.log() << caller.messages();
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// Our 200 is never ACKed: after 64 T1 the call is ended with BYE, the line freed, the user told.
TEST_F(Resilience, AnswerNeverAcknowledgedEndsTheCall) {
    auto d = StartDirect();
    Sipp caller(Scenario("no_ack.xml"), Engine(), {"-s", "alice"}, 60);
    ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d) << caller.log();
    d->Send("answer 1");
    EXPECT_TRUE(d->Expect("event 17 CALL_TIMEOUT line=1", 45000ms)) << Describe(*d);
    EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
    EXPECT_EQ(caller.wait(15000ms), 0) << caller.log() << caller.messages();
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// A registrar that is down (a closed port: ICMP unreachable) fails the registration at once; it is
// retried with backoff and registers soon after the registrar is back.
TEST_F(Resilience, RegistrationComesBackWithTheRegistrar) {
    const std::string port = std::to_string(FreeUdpPort());
    EngineDriver d({"--account", "alice:pw1@127.0.0.1:" + port, "--register-retry", "1"});
    EXPECT_TRUE(d.Expect("event 2 REGISTRATION_FAILURE", 3000ms)) << Describe(d);
    std::this_thread::sleep_for(2s);
    Sipp registrar(Scenario("registrar_account.xml"), "",
                   {"-key", "user", "alice", "-key", "pw", "pw1", "-p", port});
    EXPECT_TRUE(d.Expect("registered 0", 15000ms)) << Describe(d) << registrar.messages();
    EXPECT_EQ(d.Quit(5000ms), 0) << Describe(d);
    EXPECT_EQ(registrar.wait(5000ms), 0) << registrar.log() << registrar.messages();
}

// Offers that cannot carry sound are refused before the phone rings: never a silent call.
TEST_F(Resilience, HostileOffersAreRefusedBeforeRinging) {
    struct Offer {
        const char* name;
        const char* cline;
        std::string mline;
        const char* ctype;
        int code;
    };
    std::string thousand = "m=audio 4000 RTP/AVP 0";
    for (int i = 1; i < 1000; ++i) thousand += "\nm=video 0 RTP/AVP 31";
    const Offer offers[] = {
        {"no codec we carry", "c=IN IP4 127.0.0.1", "m=audio 4000 RTP/AVP 18", "application/sdp",
         488},
        {"only a port-0 stream", "c=IN IP4 127.0.0.1", "m=audio 0 RTP/AVP 0", "application/sdp",
         488},
        {"1,000 m= lines", "c=IN IP4 127.0.0.1", thousand, "application/sdp", 488},
        {"IPv6 address", "c=IN IP6 ::1", "m=audio 4000 RTP/AVP 0", "application/sdp", 488},
        {"unresolvable address", "c=IN IP4 no-such-host.invalid", "m=audio 4000 RTP/AVP 0",
         "application/sdp", 488},
        {"RTCP port out of range", "c=IN IP4 127.0.0.1", "m=audio 65535 RTP/AVP 0",
         "application/sdp", 488},
        {"secure profile", "c=IN IP4 127.0.0.1", "m=audio 4000 RTP/SAVP 0", "application/sdp", 488},
        {"not a description", "c=IN IP4 127.0.0.1", "m=audio 4000 RTP/AVP 0", "text/plain", 415},
    };
    auto d = StartDirect();
    TempDir dir;
    for (const Offer& o : offers) {
        SCOPED_TRACE(o.name);
        Sipp caller(ScenarioFor(dir, "offer_refused.xml", o.mline), Engine(),
                    {"-s", "alice", "-key", "cline", o.cline, "-key", "mline", o.mline, "-key",
                     "ctype", o.ctype});
        EXPECT_EQ(caller.wait(10000ms), 0) << caller.log() << caller.messages();
        EXPECT_NE(caller.messages().find("SIP/2.0 " + std::to_string(o.code) + " "),
                  std::string::npos)
            << caller.messages();
    }
    EXPECT_EQ(Count(d->Output(), "ringing"), 0) << Describe(*d);
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// As caller: an answer without audio we can play is ACKed, the call ended with BYE and its line
// freed; the first stream we can carry is the one taken.
TEST_F(Resilience, UnusableAnswersEndTheCall) {
    struct Answer {
        const char* name;
        const char* cline;
        std::string mline;
        const char* ctype;
    };
    const Answer answers[] = {
        {"more sections than offered", "c=IN IP4 127.0.0.1",
         "m=audio 4000 RTP/AVP 0\nm=audio 4002 RTP/AVP 0", "application/sdp"},
        {"port 0", "c=IN IP4 127.0.0.1", "m=audio 0 RTP/AVP 0", "application/sdp"},
        {"no connection", "a=tool:none", "m=audio 4000 RTP/AVP 0", "application/sdp"},
        {"no audio", "c=IN IP4 127.0.0.1", "m=video 4000 RTP/AVP 31", "application/sdp"},
        {"codec never offered", "c=IN IP4 127.0.0.1", "m=audio 4000 RTP/AVP 97", "application/sdp"},
        {"secure profile", "c=IN IP4 127.0.0.1", "m=audio 4000 RTP/SAVP 0", "application/sdp"},
        {"not a description", "c=IN IP4 127.0.0.1", "m=audio 4000 RTP/AVP 0", "text/plain"},
    };
    auto d = Start();
    const std::string bob = "bob" + User();
    TempDir dir;
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.name);
        Sipp callee(ScenarioFor(dir, "answer_unusable.xml", a.mline), "",
                    {"-key", "cline", a.cline, "-key", "mline", a.mline, "-key", "ctype", a.ctype},
                    20);
        RegisterPeer(bob, callee.port());
        d->Send("call " + bob);
        EXPECT_TRUE(d->Expect("event 10 CALL_ANSWERED line=1")) << Describe(*d);
        EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
        EXPECT_EQ(callee.wait(10000ms), 0) << callee.log() << callee.messages();
    }
    EXPECT_EQ(Count(d->Output(), "line 1 active"), 0) << Describe(*d);
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// A callee that answers and is never heard (no RTP, no RTCP, no BYE): after the RTP timeout the
// call is ended with BYE, the line freed and the reason reported.
TEST_F(Resilience, SilentPeerIsHungUpAfterTheRtpTimeout) {
    auto d = Start({"--rtp-timeout", "2"});
    Sipp callee(Scenario("callee.xml"), "", {}, 30);
    const std::string bob = "bob" + User();
    RegisterPeer(bob, callee.port());
    d->Send("call " + bob);
    ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d) << callee.messages();
    EXPECT_TRUE(d->Expect("event 17 CALL_TIMEOUT line=1", 6000ms)) << Describe(*d);
    EXPECT_TRUE(d->Expect("status=408", 100ms)) << Describe(*d);
    EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
    EXPECT_EQ(callee.wait(5000ms), 0) << callee.log() << callee.messages();
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// The sound serves one call: answering another, or resuming a held one, first puts the talking
// call on hold (its peer gets a=sendonly, its line shows held), never twice, so no call is left
// connected in silence.
TEST_F(Resilience, SoundMovesOnlyAfterTheTalkingCallIsHeld) {
    auto d = StartDirect();
    const auto shown = [&](const std::string& text, int times) {
        return WaitFor([&] { return Count(d->Output(), text) >= times; }, 10000ms);
    };
    std::vector<std::unique_ptr<Sipp>> callers;
    for (int line = 1; line <= 3; ++line) {
        callers.push_back(std::make_unique<Sipp>(
            Scenario("held_caller.xml"), Engine(),
            std::vector<std::string>{"-s", "alice", "-mp", std::to_string(FreeRtpPortPair())}, 60));
        const std::string n = std::to_string(line);
        ASSERT_TRUE(d->Expect("line " + n + " ringing")) << Describe(*d) << callers.back()->log();
        d->Send("answer " + n);
        ASSERT_TRUE(shown("line " + n + " active", 1)) << Describe(*d);
        if (line > 1) {
            EXPECT_TRUE(shown("line " + std::to_string(line - 1) + " held", 1)) << Describe(*d);
        }
    }
    d->Send("resume 1");
    EXPECT_TRUE(shown("line 3 held", 1)) << Describe(*d);
    EXPECT_TRUE(shown("line 1 active", 2)) << Describe(*d);
    EXPECT_EQ(Count(d->Output(), "line 2 active"), 1) << Describe(*d);
    for (const char* line : {"1", "2", "3"}) d->Send(std::string("hangup ") + line);
    for (auto& caller : callers)
        EXPECT_EQ(caller->wait(15000ms), 0) << caller->log() << caller->messages();
    EXPECT_EQ(Count(d->Output(), "error"), 0) << Describe(*d);
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// A held call whose peer sent RTCP and then vanished (no BYE) is ended after the RTP timeout;
// RTCP from another port of the peer's host does not keep it.
TEST_F(Resilience, HeldPeerThatVanishesIsHungUp) {
    auto d = StartDirect({"--rtp-timeout", "2", "--rtp-port", std::to_string(rtp_port_)});
    Sipp caller(Scenario("held_caller.xml"), Engine(),
                {"-s", "alice", "-mp", std::to_string(peer_rtp_)}, 30);
    ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d) << caller.log();
    d->Send("answer 1");
    ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d);
    d->Send("hold 1");
    ASSERT_TRUE(d->Expect("line 1 held")) << Describe(*d);
    // The peer's RTCP port, then a stranger on its host, a second apart each.
    UdpSender peer_rtcp(peer_rtp_ + 1), stranger(FreeUdpPort());
    ASSERT_TRUE(peer_rtcp.bound() && stranger.bound());
    const auto start = steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        peer_rtcp.SendRtcp(rtp_port_ + 1);
        std::this_thread::sleep_for(700ms);
    }
    EXPECT_FALSE(d->Expect("CALL_TIMEOUT", 10ms)) << Describe(*d);
    while (steady_clock::now() - start < 8s &&
           d->Output().find("CALL_TIMEOUT") == std::string::npos) {
        stranger.SendRtcp(rtp_port_ + 1);
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(d->Expect("event 17 CALL_TIMEOUT line=1", 100ms)) << Describe(*d);
    EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
    EXPECT_EQ(caller.wait(10000ms), 0) << caller.log() << caller.messages();
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// Our hold re-INVITE meets 491 (the peer's re-INVITE crossed it): sent again after the wait, the
// call goes on held instead of ending.
TEST_F(Resilience, GlareIsRetriedNotFatal) {
    auto d = Start();
    Sipp caller(Scenario("glare.xml"), Proxy(), {"-s", User()}, 30);
    ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d) << caller.log();
    d->Send("answer 1");
    ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d) << caller.messages();
    d->Send("hold 1");
    ASSERT_TRUE(d->Expect("line 1 held")) << Describe(*d);
    EXPECT_TRUE(d->Expect("event 10 CALL_ANSWERED line=1", 8000ms))
        << Describe(*d) << caller.messages();
    EXPECT_EQ(caller.wait(15000ms), 0) << caller.log() << caller.messages();
    EXPECT_TRUE(d->Expect("event 25 CALL_CLOSED line=1")) << Describe(*d);
    EXPECT_EQ(Count(d->Output(), "CALL_REQUESTFAILURE"), 0) << Describe(*d);
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// A peer that refuses every hold re-INVITE with 491: ours goes again three times, then the hold
// is given up and the line shows that the call talks on, without ending it.
TEST_F(Resilience, GlareIsGivenUpAfterThreeRetries) {
    auto d = Start();
    Sipp caller(Scenario("glare_forever.xml"), Proxy(), {"-s", User()}, 40);
    ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d) << caller.log();
    d->Send("answer 1");
    ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d) << caller.messages();
    d->Send("hold 1");
    ASSERT_TRUE(d->Expect("line 1 held")) << Describe(*d);
    EXPECT_TRUE(d->Expect("line 1 active", 15000ms)) << Describe(*d) << caller.messages();
    EXPECT_EQ(caller.wait(20000ms), 0) << caller.log() << caller.messages();
    EXPECT_TRUE(d->Expect("event 25 CALL_CLOSED line=1")) << Describe(*d);
    EXPECT_EQ(Count(d->Output(), "CALL_REQUESTFAILURE"), 0) << Describe(*d);
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// An INVITE without offer gets ours in the 200 and the call takes the answer from the ACK; an ACK
// that brings no answer ends the call with BYE instead of leaving it silent.
TEST_F(Resilience, InviteWithoutOfferIsOfferedInTheAnswer) {
    struct Case {
        const char* scenario;
        bool talks;
    };
    auto d = StartDirect();
    for (const Case& c : {Case{"no_offer.xml", true}, Case{"no_offer_no_answer.xml", false}}) {
        SCOPED_TRACE(c.scenario);
        Sipp caller(Scenario(c.scenario), Engine(), {"-s", "alice"}, 30);
        ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d) << caller.log();
        d->Send("answer 1");
        if (c.talks) {
            EXPECT_TRUE(d->Expect("line 1 active")) << Describe(*d);
        }
        EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d) << caller.messages();
        EXPECT_EQ(caller.wait(15000ms), 0) << caller.log() << caller.messages();
    }
    EXPECT_EQ(Count(d->Output(), "line 1 active"), 1) << Describe(*d);
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// A name server that never answers (on our loopback, seen through a resolv.conf of the test's in
// a mount namespace of the engine's own): a name in c= is given up on after a bound, so the offer
// is refused before ringing, the answer ends its call, and calls meanwhile go on.
TEST_F(Resilience, SlowNameServerDoesNotHoldUpCalls) {
    TempDir dir;
    const fs::path conf = dir / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::vector<std::string> wrapper{"unshare",
                                           "--mount",
                                           "--propagation",
                                           "private",
                                           "--",
                                           "sh",
                                           "-c",
                                           "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                           conf.string()};
    auto queried = [dns](const std::string& label) {
        pollfd p{dns, POLLIN, 0};
        char buf[512];
        while (poll(&p, 1, 5000) == 1) {
            const ssize_t n = recv(dns, buf, sizeof buf, 0);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(label) != std::string::npos)
                return true;
        }
        return false;
    };

    sip_port_ = FreeUdpPort();
    const std::string user = User();
    EngineDriver d(
        {"--account", user + ":secret@" + Proxy(), "--sip-port", std::to_string(sip_port_)}, {},
        wrapper);
    ASSERT_TRUE(d.Expect("registered 0")) << Describe(d);
    {
        Sipp caller(Scenario("offer_refused.xml"), Engine(),
                    {"-s", "alice", "-key", "cline", "c=IN IP4 slowoffer.example", "-key", "mline",
                     "m=audio 4000 RTP/AVP 0", "-key", "ctype", "application/sdp"});
        EXPECT_TRUE(queried("slowoffer"));
        EXPECT_EQ(caller.wait(15000ms), 0) << caller.log() << caller.messages();
        EXPECT_NE(caller.messages().find("SIP/2.0 488 "), std::string::npos) << caller.messages();
    }
    EXPECT_EQ(Count(d.Output(), "ringing"), 0) << Describe(d);
    {
        Sipp callee(Scenario("answer_unusable.xml"), "",
                    {"-key", "cline", "c=IN IP4 slowanswer.example", "-key", "mline",
                     "m=audio 4000 RTP/AVP 0", "-key", "ctype", "application/sdp"},
                    30);
        const std::string bob = "bob" + user;
        RegisterPeer(bob, callee.port());
        d.Send("call " + bob);
        EXPECT_TRUE(queried("slowanswer"));
        EXPECT_TRUE(d.Expect("line 1 off", 15000ms)) << Describe(d);
        EXPECT_EQ(callee.wait(15000ms), 0) << callee.log() << callee.messages();
    }
    // Both lookups still wait on the server: a call with an address by number rings meanwhile.
    Sipp caller(SipFixture("ringer.xml"), Engine(), {"-s", "alice"}, 30);
    EXPECT_TRUE(d.Expect("line 1 ringing")) << Describe(d) << caller.log();
    EXPECT_EQ(Count(d.Output(), "line 1 active"), 0) << Describe(d);
    EXPECT_EQ(d.Quit(5000ms), 0) << Describe(d);
    close(dns);
}

// Every line rings: a flood of further INVITEs is answered 486, each one, and the ringing calls
// are still there to be declined at quit.
TEST_F(Resilience, InviteFloodWhileBusyIsAnsweredBusy) {
    auto d = StartDirect();
    Sipp ringers(SipFixture("ringer.xml"), Engine(),
                 {"-s", "alice", "-m", "5", "-l", "5", "-r", "20"}, 60);
    ASSERT_TRUE(d->Expect("line 5 ringing", 15000ms)) << Describe(*d) << ringers.log();
    Sipp flood(SipFixture("busy.xml"), Engine(),
               {"-s", "alice", "-m", "400", "-l", "400", "-r", "200"}, 60);
    EXPECT_EQ(flood.wait(30000ms), 0) << flood.log();
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
    EXPECT_EQ(ringers.wait(15000ms), 0) << ringers.log() << ringers.messages() << Describe(*d);
}

// Drops a share of the datagrams to and from one UDP port (nftables numgen) on arrival, as a lossy
// network does (the sender sees no error), for the life of the object; only that port, so tests
// running alongside are not touched.
class PacketLoss {
  public:
    PacketLoss(int port, int percent) : table_("telvaro_loss_" + std::to_string(port)) {
        const std::string p = std::to_string(port), n = std::to_string(percent);
        ok_ = RunCommand({"nft", "add table inet " + table_}) == 0 &&
              RunCommand({"nft", "add chain inet " + table_ +
                                     " in { type filter hook input priority 0 ; }"}) == 0 &&
              RunCommand({"nft", "add rule inet " + table_ + " in udp dport " + p +
                                     " numgen random mod 100 < " + n + " drop"}) == 0 &&
              RunCommand({"nft", "add rule inet " + table_ + " in udp sport " + p +
                                     " numgen random mod 100 < " + n + " drop"}) == 0;
    }
    ~PacketLoss() { RunCommand({"nft", "delete table inet " + table_}); }
    bool ok() const { return ok_; }

  private:
    std::string table_;
    bool ok_ = false;
};

// The state each line was last reported in ("off" when never).
std::vector<std::string> LineStates(const std::string& output) {
    std::vector<std::string> states(6, "off");
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        int n = 0;
        char state[16] = {0};
        if (std::sscanf(line.c_str(), "line %d %15s", &n, state) == 2 && n >= 1 && n <= 5)
            states[static_cast<size_t>(n)] = state;
    }
    return states;
}

// Calls in a row while 30 % of the phone's datagrams each way are lost (100, 180, 200, ACK, BYE
// alike): whatever happens to each call, every one ends and every line is free afterwards.
TEST_F(Resilience, LossyNetworkLeavesNoLineTaken) {
    auto d = StartDirect({"--ring-timeout", "10"});
    PacketLoss loss(sip_port_, 30);
    ASSERT_TRUE(loss.ok()) << "nft rules could not be set";
    const int calls = 6;
    Sipp caller(Scenario("lossy_caller.xml"), Engine(),
                {"-s", "alice", "-m", std::to_string(calls), "-l", "1", "-r", "2"}, 120);
    // Answer whatever rings, as a user would, until the caller is done.
    size_t seen = 0;
    const auto deadline = steady_clock::now() + 100s;
    while (steady_clock::now() < deadline && caller.wait(200ms) == -1) {
        const std::string out = d->Output();
        for (size_t at = out.find(" ringing", seen); at != std::string::npos;
             at = out.find(" ringing", at + 1)) {
            const size_t start = out.rfind("line ", at);
            d->Send("answer " + out.substr(start + 5, at - start - 5));
            seen = at + 1;
        }
    }
    // Calls whose answer or ACK never got through end by the stack's own timers.
    const bool free = WaitFor(
        [&] {
            auto s = LineStates(d->Output());
            return std::all_of(s.begin(), s.end(), [](const std::string& v) { return v == "off"; });
        },
        45000ms);
    EXPECT_TRUE(free) << Describe(*d) << caller.log();
    EXPECT_GT(Count(d->Output(), "CALL_ACK"), 0) << Describe(*d);
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// Text from the network reaches standard output escaped, on the one line of its event.
TEST_F(Resilience, NetworkTextIsEscapedOnOutput) {
    auto d = StartDirect();
    Sipp sender(Scenario("message_hostile.xml"), Engine(), {"-s", "alice"});
    EXPECT_EQ(sender.wait(10000ms), 0) << sender.log() << sender.messages();
    EXPECT_TRUE(d->Expect(" C:\\x5ctemp\\x0d\\x0aline 1 off")) << Describe(*d);
    std::istringstream lines(d->Output());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("line 1 off", 0), 0u) << Describe(*d);
        for (char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\t') << line;
    }
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

}  // namespace
}  // namespace telvaro::testkit
