// The engine driven by telvaro-engine against real peers on loopback: kamailio as registrar and
// record-routing proxy, sipp and baresip as the other phones.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "engine_at_proxy.h"

namespace telvaro::testkit {
namespace {

using namespace std::chrono;

// Adds to the shared fixture only the check that ends every test; each test starts its own engine
// through Start(), registered under a user named after the test.
class EngineEndToEnd : public EngineAtProxy {
  protected:
    // Quit is given 5000 ms and must also return within 5 s of wall time. Because Quit has already
    // returned, the "unregistered 0" line must already be in the output, so 100 ms is enough to
    // find it.
    static void ExpectQuitUnregisters(EngineDriver& d) {
        const auto start = steady_clock::now();
        EXPECT_EQ(d.Quit(5000ms), 0) << Describe(d);
        EXPECT_LT(steady_clock::now() - start, 5s);
        // Only an answer to a REGISTER with Expires 0 is reported this way.
        EXPECT_TRUE(d.Expect("unregistered 0", 100ms)) << Describe(d);
    }
};

// OPTIONS leaves no engine event to check here; the sipp scenario's exit code 0 shows the answer
// it expected.
TEST_F(EngineEndToEnd, RegistersAnswersRequestsOutsideCallsAndUnregistersOnQuit) {
    auto d = Start();
    Sipp message(SipFixture("message_uac.xml"), Proxy(), {"-s", User()});
    EXPECT_EQ(message.wait(15000ms), 0) << message.log();
    EXPECT_TRUE(d->Expect("event 27 MESSAGE_NEW")) << Describe(*d);
    // The sender is shown with sipp's own port, taken from message.port(), so this exact line only
    // matches that sipp's MESSAGE.
    EXPECT_TRUE(d->Expect("message sip:sipp@127.0.0.1:" + std::to_string(message.port()) +
                          " Hello from sipp"))
        << Describe(*d);
    Sipp options(SipFixture("options_uac.xml"), Proxy(), {"-s", User()});
    EXPECT_EQ(options.wait(15000ms), 0) << options.log();
    ExpectQuitUnregisters(*d);
}

// Hold and resume each report "event 10 CALL_ANSWERED", the answer to our re-INVITE. After the
// digits, the caller's scenario sends the BYE, seen as CALL_CLOSED.
TEST_F(EngineEndToEnd, IncomingCallFromSippHeldResumedAndEndedByTheCaller) {
    auto d = Start();
    Sipp caller(Scenario("caller.xml"), Proxy(), {"-s", User()}, 40);
    ASSERT_TRUE(d->Expect("event 5 CALL_INVITE line=1")) << Describe(*d) << caller.log();
    ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d);
    d->Send("answer 1");
    ASSERT_TRUE(d->Expect("event 15 CALL_ACK line=1")) << Describe(*d) << caller.log();
    ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d);
    d->Send("hold 1");
    ASSERT_TRUE(d->Expect("line 1 held")) << Describe(*d);
    ASSERT_TRUE(d->Expect("event 10 CALL_ANSWERED line=1"))
        << Describe(*d) << caller.log() << caller.messages();
    d->Send("resume 1");
    ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d);
    ASSERT_TRUE(d->Expect("event 10 CALL_ANSWERED line=1"))
        << Describe(*d) << caller.log() << caller.messages();
    d->Send("dtmf 1 12#");
    ASSERT_TRUE(d->Expect("event 25 CALL_CLOSED line=1")) << Describe(*d) << caller.log();
    EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
    EXPECT_EQ(caller.wait(10000ms), 0) << caller.log() << caller.messages();
    ExpectQuitUnregisters(*d);
}

TEST_F(EngineEndToEnd, OutgoingCallToSippAnsweredAndEndedByUs) {
    auto d = Start();
    // The callee gets an empty proxy address, so it waits on its own port. RegisterPeer binds
    // "bob" plus this test's user to that port at the proxy, so the call routes there.
    Sipp callee(Scenario("callee.xml"), "", {}, 30);
    RegisterPeer("bob" + User(), callee.port());
    d->Send("call bob" + User());
    ASSERT_TRUE(d->Expect("line 1 calling")) << Describe(*d);
    ASSERT_TRUE(d->Expect("event 9 CALL_RINGING line=1")) << Describe(*d) << callee.messages();
    ASSERT_TRUE(d->Expect("event 10 CALL_ANSWERED line=1")) << Describe(*d) << callee.messages();
    ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d);
    d->Send("hangup 1");
    EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
    EXPECT_EQ(callee.wait(10000ms), 0) << callee.log() << callee.messages();
    ExpectQuitUnregisters(*d);
}

TEST_F(EngineEndToEnd, CallsEndingUnansweredFreeTheirLineUnlessWeCancelled) {
    auto d = Start();
    const std::string bob = "bob" + User();
    {
        // The callee ends the INVITE with 487 by itself: reported, and the line is free again.
        Sipp callee(Scenario("callee_gives_up.xml"), "", {}, 30);
        RegisterPeer(bob, callee.port());
        d->Send("call " + bob);
        ASSERT_TRUE(d->Expect("event 9 CALL_RINGING line=1")) << Describe(*d);
        ASSERT_TRUE(d->Expect("event 12 CALL_REQUESTFAILURE")) << Describe(*d);
        EXPECT_TRUE(d->Expect("status=487")) << Describe(*d);
        EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
        EXPECT_EQ(callee.wait(10000ms), 0) << callee.log() << callee.messages();
    }
    {
        // Our own CANCEL: the 487 that follows it is no news.
        Sipp callee(Scenario("callee_cancelled.xml"), "", {}, 30);
        RegisterPeer(bob, callee.port());
        d->Send("call " + bob);
        ASSERT_TRUE(d->Expect("event 9 CALL_RINGING line=1")) << Describe(*d);
        d->Send("hangup 1");
        EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
        EXPECT_EQ(callee.wait(10000ms), 0) << callee.log() << callee.messages();
    }
    // Events are handled in order: once this MESSAGE shows, the 487 was handled too.
    Sipp message(SipFixture("message_uac.xml"), Proxy(), {"-s", User()});
    EXPECT_EQ(message.wait(15000ms), 0) << message.log();
    ASSERT_TRUE(d->Expect("event 27 MESSAGE_NEW")) << Describe(*d);
    // Exactly one 487 is expected in the whole output: the callee's own from the first block. The
    // 487 that follows our CANCEL must not be reported.
    EXPECT_EQ(Count(d->Output(), "status=487"), 1) << Describe(*d);
    ExpectQuitUnregisters(*d);
}

TEST_F(EngineEndToEnd, UnacceptableOfferAndFullTableAreRefused) {
    auto d = Start();
    Sipp no_codec(Scenario("no_codec.xml"), Proxy(), {"-s", User()});
    EXPECT_EQ(no_codec.wait(15000ms), 0) << no_codec.log() << no_codec.messages();
    // The refused offer still shows as CALL_INVITE but with line=0, meaning no line was taken. The
    // sipp scenario passing confirms the refusal it expects.
    EXPECT_TRUE(d->Expect("event 5 CALL_INVITE line=0")) << Describe(*d);

    Sipp ringers(SipFixture("ringer.xml"), Proxy(),
                 {"-s", User(), "-m", "5", "-l", "5", "-r", "20"}, 40);
    ASSERT_TRUE(d->Expect("line 5 ringing", 15000ms)) << Describe(*d) << ringers.log();
    // The busy scenario passes only on the refusal it expects while all five lines ring.
    Sipp busy(SipFixture("busy.xml"), Proxy(), {"-s", User()});
    EXPECT_EQ(busy.wait(15000ms), 0) << busy.log() << busy.messages();
    // Quitting declines the five ringing calls.
    ExpectQuitUnregisters(*d);
    // The ringers can only finish with 0 once quitting has declined their calls, so this wait
    // follows the quit.
    EXPECT_EQ(ringers.wait(15000ms), 0) << ringers.log() << ringers.messages();
}

// After the answer, the caller's scenario sends the REFER and then ends the call itself, so no
// hangup is sent from our side.
TEST_F(EngineEndToEnd, ReferInACallIsAcceptedAndReportedAsTrying) {
    auto d = Start();
    Sipp caller(Scenario("refer.xml"), Proxy(), {"-s", User()}, 30);
    ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d) << caller.log();
    d->Send("answer 1");
    ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d) << caller.messages();
    EXPECT_EQ(caller.wait(15000ms), 0) << caller.log() << caller.messages();
    EXPECT_TRUE(d->Expect("event 25 CALL_CLOSED line=1")) << Describe(*d);
    EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
    ExpectQuitUnregisters(*d);
}

// The peer answers our hold re-INVITE with 488. That is reported as a request failure with
// status=488, and the line goes off.
TEST_F(EngineEndToEnd, RefusedHoldEndsTheCallAtThePeerToo) {
    auto d = Start();
    Sipp caller(Scenario("rejects_hold.xml"), Proxy(), {"-s", User()}, 30);
    ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d) << caller.log();
    d->Send("answer 1");
    ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d) << caller.messages();
    d->Send("hold 1");
    ASSERT_TRUE(d->Expect("event 12 CALL_REQUESTFAILURE line=1"))
        << Describe(*d) << caller.messages();
    EXPECT_TRUE(d->Expect("status=488")) << Describe(*d);
    EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
    // The peer got a BYE.
    EXPECT_EQ(caller.wait(15000ms), 0) << caller.log() << caller.messages();
    ExpectQuitUnregisters(*d);
}

// The phone registers nothing; it dials our user through the proxy, so ready() must hold before
// our INVITE can be expected.
TEST_F(EngineEndToEnd, BaresipCallsUsWeHoldResumeSendDigitsAndHangUp) {
    auto d = Start();
    Baresip phone(FreeUdpPort(), "carol", {"/dial sip:" + User() + "@" + Proxy()}, 20);
    ASSERT_TRUE(phone.ready()) << phone.log();
    ASSERT_TRUE(d->Expect("event 5 CALL_INVITE line=1")) << Describe(*d) << phone.log();
    ASSERT_TRUE(d->Expect("line 1 ringing")) << Describe(*d);
    d->Send("answer 1");
    ASSERT_TRUE(d->Expect("event 15 CALL_ACK line=1")) << Describe(*d) << phone.log();
    ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d);
    d->Send("hold 1");
    ASSERT_TRUE(d->Expect("line 1 held")) << Describe(*d);
    ASSERT_TRUE(d->Expect("event 10 CALL_ANSWERED line=1")) << Describe(*d) << phone.log();
    d->Send("resume 1");
    ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d);
    ASSERT_TRUE(d->Expect("event 10 CALL_ANSWERED line=1")) << Describe(*d) << phone.log();
    d->Send("dtmf 1 4#");
    d->Send("hangup 1");
    EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
    // The count runs over the engine's whole output, so any "error" line from answer to hangup
    // fails the test.
    EXPECT_EQ(Count(d->Output(), "error"), 0) << Describe(*d);
    ExpectQuitUnregisters(*d);
}

TEST_F(EngineEndToEnd, WeCallBaresipItAnswersAndHangsUp) {
    auto d = Start();
    const std::string carol = "carol" + User();
    // The phone's user is made unique per test, as "bob" is for sipp, and is bound to its port by
    // RegisterPeer before we call it.
    Baresip phone(FreeUdpPort(), carol, {}, 10);
    ASSERT_TRUE(phone.ready()) << phone.log();
    RegisterPeer(carol, phone.port());
    d->Send("call " + carol);
    // No ringing is expected here, only the answer, since the phone answers by itself.
    ASSERT_TRUE(d->Expect("event 10 CALL_ANSWERED line=1")) << Describe(*d) << phone.log();
    ASSERT_TRUE(d->Expect("line 1 active")) << Describe(*d);
    // It hangs up once its audio file has played, about a second in.
    EXPECT_TRUE(d->Expect("event 25 CALL_CLOSED line=1", 15000ms)) << Describe(*d) << phone.log();
    EXPECT_TRUE(d->Expect("line 1 off")) << Describe(*d);
    ExpectQuitUnregisters(*d);
}

}  // namespace
}  // namespace telvaro::testkit
