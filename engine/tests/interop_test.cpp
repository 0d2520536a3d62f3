// The engine against the peers that showed its interop faults: linphonec (DTMF order, AAL2-packed
// G.726, messages that are not text, hold) and small hand-made sipp peers, through kamailio on
// 127.0.0.1:5060 (linphonec writes chat addresses without a port). The engine captures from a
// private sound server, so that it sends RTP as on a desktop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "telvaro/testkit/engine_driver.h"
#include "telvaro/testkit/testkit_sip.h"

extern const bool kWantSoundServer = true;

namespace telvaro::testkit {
namespace {

fs::path Scenario(const std::string& name) {
    return fs::path(TELVARO_SOURCE_DIR) / "engine/tests/sip" / name;
}

// Counts the UDP packets sent from a local port, by an nftables counter in this namespace.
class SentCounter {
  public:
    explicit SentCounter(int port) : table_("telvaro_sent_" + std::to_string(port)) {
        ok_ = Nft({"add", "table", "inet", table_}) == 0 &&
              Nft({"add", "chain", "inet", table_, "out",
                   "{ type filter hook output priority 0; }"}) == 0 &&
              Nft({"add", "rule", "inet", table_, "out", "udp", "sport", std::to_string(port),
                   "counter"}) == 0;
    }
    ~SentCounter() { Nft({"delete", "table", "inet", table_}); }
    bool ok() const { return ok_; }
    long Packets() {
        TempDir dir("telvaro-nft");
        if (RunCommand({"nft", "list", "chain", "inet", table_, "out"}, 10000ms, dir / "out") != 0)
            return -1;
        std::smatch m;
        const std::string text = ReadFile(dir / "out");
        return std::regex_search(text, m, std::regex("packets ([0-9]+)")) ? std::stol(m[1]) : -1;
    }

  private:
    static int Nft(std::vector<std::string> args) {
        args.insert(args.begin(), "nft");
        return RunCommand(args, 10000ms);
    }
    std::string table_;
    bool ok_ = false;
};

class Interop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { proxy_ = new Kamailio(5060); }
    static void TearDownTestSuite() {
        delete proxy_;
        proxy_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(proxy_->ready()) << proxy_->log(); }

    static std::string User() {
        return std::string("u") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    std::unique_ptr<EngineDriver> Start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--account", User() + ":secret@127.0.0.1", "--rtp-port",
                                      std::to_string(rtp_)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::map<std::string, std::string> env;
        if (const char* pulse = std::getenv("PULSE_SERVER")) env["PULSE_SERVER"] = pulse;
        auto d = std::make_unique<EngineDriver>(args, env);
        EXPECT_TRUE(d->Expect("registered 0")) << Describe(*d) << proxy_->log();
        return d;
    }
    std::unique_ptr<Linphonec> Phone(std::vector<std::string> codecs = {"PCMU/8000"}) {
        Linphonec::Options o;
        o.port = FreeUdpPort();
        o.user = "carol";
        o.codecs = std::move(codecs);
        auto phone = std::make_unique<Linphonec>(o);
        EXPECT_TRUE(phone->ready()) << phone->output();
        return phone;
    }
    // linphonec calls us and we answer.
    static void Connect(EngineDriver& d, Linphonec& phone) {
        phone.Send("call sip:" + User() + "@127.0.0.1");
        ASSERT_TRUE(d.Expect("line 1 ringing")) << Describe(d) << phone.output();
        d.Send("answer 1");
        ASSERT_TRUE(d.Expect("event 15 CALL_ACK line=1")) << Describe(d) << phone.output();
        ASSERT_TRUE(phone.Expect("connected")) << phone.output();
    }
    static void HangUp(EngineDriver& d) {
        d.Send("hangup 1");
        EXPECT_TRUE(d.Expect("line 1 off")) << Describe(d);
        EXPECT_EQ(d.Quit(5000ms), 0) << Describe(d);
    }
    // Our SDP as linphonec received it: from "o=Dravik" on, the latest one.
    static std::string OurLastSdp(const Linphonec& phone) {
        const std::string log = phone.sipLog();
        const size_t at = log.rfind("o=Dravik");
        return at == std::string::npos ? "" : log.substr(at, log.find("\n20", at) - at);
    }

    static Kamailio* proxy_;
    int rtp_ = FreeRtpPortPair();
};

Kamailio* Interop::proxy_ = nullptr;

TEST_F(Interop, DigitsSentTogetherReachLinphonecInOrder) {
    auto d = Start();
    auto phone = Phone();
    Connect(*d, *phone);
    d->Send("dtmf 1 159#");
    for (const char* tone :
         {"Receiving tone 1", "Receiving tone 5", "Receiving tone 9", "Receiving tone #"})
        EXPECT_TRUE(phone->Expect(tone)) << tone << "\n" << phone->output();
    HangUp(*d);
}

// Each INFO waits for the previous one's final answer; what still waits when the call ends is
// dropped (the peer fails on an INFO out of turn or after the second digit).
TEST_F(Interop, NextDigitWaitsForTheLateAnswerAndTheRestGoesWithTheCall) {
    auto d = Start();
    Sipp caller(Scenario("late_info.xml"), "127.0.0.1:5060", {"-s", User()}, 30);
    ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d) << caller.log();
    d->Send("answer 1");
    ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d) << caller.messages();
    d->Send("dtmf 1 159");
    ASSERT_TRUE(
        WaitFor([&] { return caller.messages().find("Signal=5") != std::string::npos; }, 10000ms))
        << caller.log() << caller.messages();
    d->Send("hangup 1");
    EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
    EXPECT_EQ(caller.wait(15000ms), 0) << caller.log() << caller.messages();
    EXPECT_EQ(caller.messages().find("Signal=9"), std::string::npos) << caller.messages();
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

TEST_F(Interop, AalPackedG726IsNotOurG726) {
    {
        auto d = Start({"--codec", "4"});
        auto phone = Phone({"AAL2-G726-32/8000"});
        phone->Send("call sip:" + User() + "@127.0.0.1");
        EXPECT_TRUE(d->Expect("event 5 CALL_INVITE line=0")) << Describe(*d) << phone->output();
        EXPECT_TRUE(WaitFor(
            [&] { return phone->sipLog().find("SIP/2.0 488") != std::string::npos; }, 10000ms))
            << phone->output();
        EXPECT_EQ(d->Output().find("line 1 ringing"), std::string::npos) << Describe(*d);
        EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
    }
    auto d = Start({"--codec", "4"});
    auto phone = Phone({"AAL2-G726-32/8000", "G726-32/8000"});
    Connect(*d, *phone);
    const std::string sdp = OurLastSdp(*phone);
    EXPECT_NE(sdp.find(" G726-32/8000"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("AAL2"), std::string::npos) << sdp;
    HangUp(*d);
}

TEST_F(Interop, LinphonecTextIsShownOnceAndABinaryMessageIsRefused) {
    auto d = Start();
    auto phone = Phone();
    phone->Send("chat sip:" + User() + "@127.0.0.1 hello from linphonec");
    EXPECT_TRUE(d->Expect("message sip:carol@127.0.0.1 hello from linphonec")) << Describe(*d);
    Sipp binary(Scenario("message_binary.xml"), "127.0.0.1:5060", {"-s", User()});
    EXPECT_EQ(binary.wait(15000ms), 0) << binary.log() << binary.messages();
    // Shown once, and the refused one not at all; events are handled in order.
    Sipp text(SipFixture("message_uac.xml"), "127.0.0.1:5060", {"-s", User()});
    EXPECT_EQ(text.wait(15000ms), 0) << text.log();
    EXPECT_TRUE(d->Expect("Hello from sipp")) << Describe(*d);
    const std::string out = d->Output();
    size_t shown = 0;
    for (size_t at = out.find("\nmessage "); at != std::string::npos;
         at = out.find("\nmessage ", at + 1))
        ++shown;
    EXPECT_EQ(shown, 2u) << out;
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

// With codecs at several rates linphonec offers telephone-event once per rate and gives 8000 Hz a
// dynamic number (101 goes to another rate): our answer keeps its number for 8000 Hz, as an answer
// must (RFC 3264 6.1), and never names its 101.
TEST_F(Interop, AnswerKeepsLinphonecsTelephoneEventNumber) {
    auto d = Start();
    auto phone =
        Phone({"opus/48000", "speex/16000", "speex/8000", "PCMU/8000", "PCMA/8000", "GSM/8000",
               "G722/8000", "speex/32000", "G726-32/8000", "iLBC/8000", "L16/44100"});
    Connect(*d, *phone);
    std::smatch offered;
    const std::string log = phone->sipLog();
    ASSERT_TRUE(
        std::regex_search(log, offered, std::regex("a=rtpmap:([0-9]+) telephone-event/8000")))
        << log;
    const std::string pt = offered[1];
    ASSERT_NE(pt, "101") << "linphonec's offer no longer shows the case";
    const std::string ours = OurLastSdp(*phone);
    EXPECT_NE(ours.find("a=rtpmap:" + pt + " telephone-event/8000"), std::string::npos) << ours;
    EXPECT_TRUE(std::regex_search(ours, std::regex("m=audio [0-9]+ RTP/AVP [0-9 ]* " + pt + "\\s")))
        << ours;
    EXPECT_FALSE(std::regex_search(ours, std::regex("RTP/AVP( [0-9]+)* 101\\s|a=[a-z]+:101 ")))
        << ours;
    HangUp(*d);
}

// linphonec holds with sendonly: we answer recvonly and send nothing until it resumes.
TEST_F(Interop, LinphonecHoldingGetsNoRtpUntilItResumes) {
    SentCounter sent(rtp_);
    ASSERT_TRUE(sent.ok());
    auto d = Start();
    auto phone = Phone();
    Connect(*d, *phone);
    ASSERT_TRUE(WaitFor([&] { return sent.Packets() > 10; }, 5000ms))
        << "no RTP from us before the hold\n"
        << Describe(*d);
    phone->Send("pause");
    ASSERT_TRUE(phone->Expect("is now paused")) << phone->output();
    EXPECT_TRUE(d->Expect("line 1 held")) << Describe(*d);
    EXPECT_NE(OurLastSdp(*phone).find("a=recvonly"), std::string::npos) << OurLastSdp(*phone);
    // A packet already on its way when the answer went out may still count; then nothing.
    std::this_thread::sleep_for(300ms);
    const long held = sent.Packets();
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(sent.Packets(), held) << "RTP sent while held";
    phone->Send("resume");
    EXPECT_TRUE(d->Expect("line 1 active")) << Describe(*d);
    EXPECT_TRUE(WaitFor([&] { return sent.Packets() > held + 10; }, 5000ms))
        << "no RTP after the resume\n"
        << Describe(*d);
    HangUp(*d);
}

// The older hold (c=0.0.0.0) and inactive from a hand-made peer, and a binary MESSAGE inside its
// call.
TEST_F(Interop, OlderHoldInactiveAndInCallBinaryMessage) {
    auto d = Start();
    Sipp caller(Scenario("peer_holds.xml"), "127.0.0.1:5060", {"-s", User()}, 30);
    ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d) << caller.log();
    d->Send("answer 1");
    EXPECT_TRUE(d->Expect("line 1 held")) << Describe(*d) << caller.messages();
    EXPECT_TRUE(d->Expect("line 1 active")) << Describe(*d) << caller.messages();
    EXPECT_EQ(caller.wait(15000ms), 0) << caller.log() << caller.messages();
    EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
    EXPECT_EQ(d->Quit(5000ms), 0) << Describe(*d);
}

}  // namespace
}  // namespace telvaro::testkit
