// The engine a window runs, with kamailio as registrar: a release asked for by a slot while the
// event thread waits for that slot, the From header's parts and the lines as a window asks for
// them.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>

#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/testkit/qt_events.h"
#include "telvaro/testkit/testkit_sip.h"

namespace tk = telvaro::testkit;
using telvaro::engine::Engine;
using telvaro::engine::Session;
using namespace std::chrono_literals;

namespace {

// Pumps Qt events through the testkit until `done` returns true or `timeout` passes, and returns
// whether `done` held in time.
bool Spin(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return tk::PumpUntil(done, timeout);
}

// Each case lists the From text and the display name, user and host ParseParty should give, with
// "" where that part is absent. Any port, URI parameters and tags are dropped. Text with no SIP
// address, or an empty text, gives three empty parts.
TEST(EngineParty, PartsOfAFromHeader) {
    const struct {
        const char* from;
        const char* name;
        const char* user;
        const char* host;
    } cases[] = {
        {"\"Bob\" <sip:100@h>;tag=1", "Bob", "100", "h"},
        {"Carol <sip:200@example.org:5070>", "Carol", "200", "example.org"},
        {"<sip:h>", "", "", ""},
        {"sip:300@h", "", "300", "h"},
        {"\"\" <sip:400@h>", "", "400", "h"},
        {"no address at all", "", "", ""},
        {"", "", "", ""},
    };
    // The From text is streamed into every expectation, so a failure shows which case broke.
    for (const auto& c : cases) {
        const telvaro::engine::Party p = telvaro::engine::ParseParty(c.from);
        EXPECT_EQ(p.name.toStdString(), c.name) << c.from;
        EXPECT_EQ(p.user.toStdString(), c.user) << c.from;
        EXPECT_EQ(p.host.toStdString(), c.host) << c.from;
    }
}

// Runs a real Engine against a local Kamailio. Members are built in declaration order, so session_
// exists before engine_ takes it and is destroyed after it.
class EngineRelease : public ::testing::Test {
  protected:
    void SetUp() override {
        // The same call runs again in TearDown, after the engine is gone, so each test starts and
        // ends with the same account table.
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
        // A registrar that did not start stops the test at once and shows its log.
        ASSERT_TRUE(kamailio_.ready()) << kamailio_.log();
        engine_ = std::make_unique<Engine>(session_);
        engine_->Start("", 0, 0);
        ASSERT_TRUE(engine_->Running());
        server_ = "127.0.0.1:" + std::to_string(kamailio_.port());
    }
    void TearDown() override {
        // The engine is destroyed before the accounts are removed, so its release runs while the
        // identities still exist.
        engine_.reset();
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
    }

    // Built first, on a free UDP port, so the registrar is running before SetUp registers
    // anything.
    tk::Kamailio kamailio_{tk::FreeUdpPort()};
    Session session_;
    std::unique_ptr<Engine> engine_;
    std::string server_;
};

TEST_F(EngineRelease, ReleaseFromInsideASlotWaitsForTheSlotToReturn) {
    bool released_inside = false;
    QObject::connect(&session_, &Session::registrationChanged, [&](int, int state) {
        // Other registration states emitted along the way are ignored, so Release runs only once
        // alice is registered.
        if (state != REGISTRATION_REGISTERED) return;
        // The slot runs while the engine is dispatching an event, so Handling must report true
        // here.
        EXPECT_TRUE(engine_->Handling());
        engine_->Release();
        // Release was asked for inside the slot, yet Running stays true until the slot returns.
        released_inside = engine_->Running();  // still there until the slot returns
    });
    ASSERT_GE(engine_->Register({"alice", "secret", server_}), 0);
    // Running turning false after the slot proves the deferred release did happen, within 20 s.
    ASSERT_TRUE(Spin([&] { return !engine_->Running(); }, 20s)) << kamailio_.log();
    EXPECT_TRUE(released_inside);
    // Once released, no event is being handled any more.
    EXPECT_FALSE(engine_->Handling());
}

TEST_F(EngineRelease, DestroyedFromInsideASlot) {
    bool gone = false;
    QObject::connect(&session_, &Session::registrationChanged, [&](int, int state) {
        // `gone` keeps a later emission from resetting an already-empty pointer.
        if (state != REGISTRATION_REGISTERED || gone) return;
        engine_.reset();
        gone = true;
    });
    ASSERT_GE(engine_->Register({"alice", "secret", server_}), 0);
    ASSERT_TRUE(Spin([&] { return gone; }, 20s)) << kamailio_.log();
    // The engine's own release ran once the slot had returned; a new one starts cleanly.
    Spin([] { return false; }, 300ms);
    engine_ = std::make_unique<Engine>(session_);
    engine_->Start("", 0, 0);
    EXPECT_TRUE(engine_->Running());
}

TEST_F(EngineRelease, UnregistersEveryIdentityAndCountsThem) {
    ASSERT_GE(engine_->Register({"alice", "secret", server_}), 0);
    ASSERT_GE(engine_->Register({"bob", "secret", server_}), 0);
    // Both identities must reach the registered state at Kamailio before anything is counted.
    ASSERT_TRUE(Spin([&] { return engine_->RegisteredCount() == 2; }, 20s)) << kamailio_.log();
    // The users come back in the order they were registered.
    EXPECT_EQ(engine_->RegisteredUsers(), (QStringList{"alice", "bob"}));
    // With no calls up, HangUpAll ends nothing and returns 0.
    EXPECT_EQ(engine_->HangUpAll(), 0);
    ASSERT_TRUE(engine_->UnregisterAll());
    ASSERT_TRUE(Spin([&] { return engine_->IdentityCount() == 0; }, 20s)) << kamailio_.log();
    EXPECT_EQ(engine_->RegisteredCount(), 0);
    // With no identity left, UnregisterAll returns false.
    EXPECT_FALSE(engine_->UnregisterAll());
    // An empty user is refused at once with -1.
    EXPECT_EQ(engine_->Register({"", "secret", server_}), -1);
}

// Quitting hangs up every line with a call, not only the one that rang last.
TEST_F(EngineRelease, HangUpAllEndsTheCallOfEveryLine) {
    ASSERT_GE(engine_->Register({"alice", "secret", server_}), 0);
    ASSERT_TRUE(Spin([&] { return engine_->RegisteredCount() == 1; }, 20s)) << kamailio_.log();
    // By SIPp's options: -s calls alice, -m 2 stops after two calls, -l 2 lets both run at once,
    // and -r 20 sets the call rate.
    tk::Sipp ringers(tk::SipFixture("ringer.xml").string(), server_,
                     {"-s", "alice", "-m", "2", "-l", "2", "-r", "20"}, 30);
    // Counts the lines of the shared call table that are in LINE_RINGING.
    auto ringing = [] {
        int n = 0;
        for (const call& c : call_table) n += c.line_state == LINE_RINGING ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(Spin([&] { return ringing() == 2; }, 20s)) << ringers.log();
    // The return value is the number of lines whose call was ended, here the two ringing lines.
    EXPECT_EQ(engine_->HangUpAll(), 2);
    // Both callers were declined and ended their scenario.
    int status = -1;
    // wait(1ms) gives -1 while SIPp still runs. The assignment inside the lambda keeps its exit
    // status once it ends.
    ASSERT_TRUE(Spin([&] { return (status = ringers.wait(1ms)) != -1; }, 20s)) << ringers.log();
    EXPECT_EQ(status, 0) << ringers.log() << ringers.messages();
    // 603 is the SIP status code Decline, which each ringer must have received.
    EXPECT_NE(ringers.messages().find("603"), std::string::npos);
}

}  // namespace

// What a window asks of the lines without a call: selection moves only between off and on, a
// table without a free line says 0, and a line out of range is no line at all.
TEST(EngineLines, SelectionFreeLinesAndLinesOutOfRange) {
    // The call table is shared global state, so it is reset before the test and again at its end.
    calltable_reset();
    Session session;
    Engine engine(session);
    // On an empty table, the lowest free line is 1.
    EXPECT_EQ(engine.FreeLine(), 1);
    engine.SelectLine(2);
    EXPECT_EQ(engine.LineState(2), LINE_ON);
    EXPECT_TRUE(engine.LineInUse(2));
    EXPECT_FALSE(engine.LineInUse(3));
    engine.SetLineState(3, LINE_HOLDED);
    engine.SelectLine(3);
    engine.ReleaseLine(3);
    EXPECT_EQ(engine.LineState(3), LINE_HOLDED);
    engine.ReleaseLine(2);
    EXPECT_EQ(engine.LineState(2), LINE_OFF);
    engine.FreeEndedLine(3, LINE_OFF);

    // Each claim puts its line into LINE_CALLING, which AnyLineIn then finds.
    for (int l = 1; l <= CALL_LINES; ++l) EXPECT_TRUE(engine.ClaimLine(l)) << l;
    EXPECT_TRUE(engine.AnyLineIn(LINE_CALLING));
    // With every line claimed, FreeLine reports 0, and claiming an already-claimed line fails.
    EXPECT_EQ(engine.FreeLine(), 0);
    EXPECT_FALSE(engine.ClaimLine(1));

    // 0, -1 and one past CALL_LINES are outside the table. Setters change nothing, and getters
    // answer as for an unused line.
    for (int bad : {0, -1, CALL_LINES + 1}) {
        engine.SelectLine(bad);
        engine.SetLineState(bad, LINE_ACTIVE);
        EXPECT_EQ(engine.LineState(bad), LINE_OFF) << bad;
        EXPECT_FALSE(engine.LineInUse(bad)) << bad;
        EXPECT_EQ(engine.CallIdOf(bad), 0) << bad;
        EXPECT_EQ(engine.CodecOf(bad), 0) << bad;
        EXPECT_FALSE(engine.ClaimLine(bad)) << bad;
    }
    // Still false because SetLineState on the bad lines changed no real line, and every real line
    // is calling.
    EXPECT_FALSE(engine.AnyLineIn(LINE_ACTIVE));
    calltable_reset();
}
