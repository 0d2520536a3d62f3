// Calls from the main window with the real engine: kamailio as registrar and proxy, sipp and
// baresip as the other phones, all on loopback. The window runs offscreen; what it shows is
// grabbed to PNG files under the build's Testing folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/testkit/qt_events.h"
#include "telvaro/testkit/testkit_sip.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/main/look.h"

namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
using telvaro::strings::Localized;
using namespace std::chrono_literals;

namespace {

bool Spin(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    return tk::PumpUntil(done, timeout);
}

fs::path Scenario(const std::string& name) {
    return fs::path(TELVARO_SOURCE_DIR) / "ui/main/tests/sip" / name;
}

// A scenario with its [keys] written in: sipp takes no variable as a timeout or response code.
// sipp's exit status, with the window's events handled meanwhile (the engine waits for them).
int Finish(tk::Sipp& sipp, std::chrono::milliseconds timeout) {
    int status = -1;
    Spin([&] { return (status = sipp.wait(1ms)) != -1; }, timeout);
    return status;
}

int KeyTag(char c) {
    if (c >= '1' && c <= '9') return c - '0';
    if (c == '0') return 10;
    return c == '*' ? 20 : 21;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const QColor kRed = QColor::fromRgbF(1, 0, 0), kGreen = QColor::fromRgbF(0, 0.4, 0);

class Calls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { proxy_ = new tk::Kamailio(tk::FreeUdpPort()); }
    static void TearDownTestSuite() {
        delete proxy_;
        proxy_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(proxy_->ready()) << proxy_->log();
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
        calltable_reset();
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
        store_ = std::make_unique<telvaro::settings::UserDefaults>(home_ / "Telvaro.json");
        prefs_ = std::make_unique<NPrefs>(*store_);
        // As the program runs it: a line freed by its call's end stays selected.
        session_.SetReleasedLineState(LINE_ON);
        engine_ = std::make_unique<telvaro::engine::Engine>(session_);
        wnd_ = std::make_unique<NMainWnd>(*prefs_, session_, *engine_, look_);
        NMainWnd::Services services;
        services.addCall = [this](const NMainWnd::CallEntry& e, int type) {
            history_.push_back({type, e.number});
            return std::make_shared<std::pair<int, QString>>(type, e.number);
        };
        services.removeCall = [this](const NMainWnd::CallEntry& e, int type) {
            history_.push_back({-type, e.number});
        };
        services.setDurationForCall = [this](const NMainWnd::CallRecord& record) {
            durations_.push_back(*std::static_pointer_cast<std::pair<int, QString>>(record));
        };
        wnd_->SetServices(services);
        ASSERT_TRUE(wnd_->LoadFromNib(false, true));
        telvaro::engine::Engine::SetLocalRtpPort(QString::number(tk::FreeRtpPortPair()));
        engine_->Start("", 0, 0);
        ASSERT_TRUE(engine_->Running());
        if (register_at_proxy_) RegisterAt(Proxy());
    }
    void TearDown() override {
        if (engine_) engine_->HangUpAll();
        Spin([] { return false; }, 300ms);
        wnd_.reset();
        engine_.reset();
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
        calltable_reset();
    }

    void RegisterAt(const std::string& server) {
        ASSERT_GE(engine_->Register({User(), "secret", server}), 0);
        ASSERT_TRUE(Spin([&] { return engine_->RegisteredCount() == 1; }, 20s)) << proxy_->log();
    }

    static std::string Proxy() { return "127.0.0.1:" + std::to_string(proxy_->port()); }
    // A user of its own per test, so that a stale binding of another test never answers.
    static std::string User() {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        return "u" + std::to_string(std::hash<std::string>{}(name) % 1000000);
    }
    // Binds `user` at the proxy to a peer listening on `port`.
    static void RegisterPeer(const std::string& user, int port) {
        tk::Sipp reg(
            tk::SipFixture("register_peer.xml"), Proxy(),
            {"-s", user, "-au", user, "-ap", "secret", "-key", "peer_port", std::to_string(port)});
        ASSERT_EQ(Finish(reg, 10000ms), 0) << reg.log() << reg.messages();
    }
    // A number only the keypad's keys make, unique to this peer.
    static std::string NumberFor(int port) { return "77" + std::to_string(port); }

    void Dial(const std::string& number) {
        for (char c : number) wnd_->ButtonPressed(KeyTag(c));
        wnd_->ButtonPressed(11);
    }
    QString Field(NMainWnd::Field f) const { return wnd_->FieldView(f)->text(); }
    QColor StatusColor() const {
        QLabel* l = wnd_->FieldView(NMainWnd::kStatus);
        l->ensurePolished();
        return l->palette().color(QPalette::WindowText);
    }
    int State(int line) const { return call_table[line - 1].line_state; }
    void Shot(const char* name) const {
        const fs::path dir = fs::path(TELVARO_BINARY_DIR) / "Testing";
        fs::create_directories(dir);
        wnd_->Window()->grab().save(
            QString::fromStdString((dir / (std::string("ui_calls_") + name + ".png")).string()));
    }

    static tk::Kamailio* proxy_;
    bool register_at_proxy_ = true;
    tk::TempDir home_;
    std::unique_ptr<telvaro::settings::UserDefaults> store_;
    std::unique_ptr<NPrefs> prefs_;
    telvaro::engine::Session session_;
    std::unique_ptr<telvaro::engine::Engine> engine_;
    telvaro::ui::BuiltInLook look_;
    std::unique_ptr<NMainWnd> wnd_;
    std::vector<std::pair<int, QString>> history_, durations_;
};

tk::Kamailio* Calls::proxy_ = nullptr;

TEST_F(Calls, DialledFromTheKeypadRingsConnectsHoldsResumesSendsDigitsAndHangsUp) {
    tk::Sipp callee(tk::SipFixture("callee_dtmf.xml"), "", {}, 60);
    const std::string number = NumberFor(callee.port());
    RegisterPeer(number, callee.port());

    // The first digit selects line 1 and shows the server it will go to.
    wnd_->ButtonPressed(KeyTag(number[0]));
    EXPECT_EQ(wnd_->CurrentLine(), 1);
    EXPECT_EQ(State(1), LINE_ON);
    EXPECT_EQ(Field(NMainWnd::kInternalNr), "127.0.0.1");
    for (char c : number.substr(1)) wnd_->ButtonPressed(KeyTag(c));
    EXPECT_EQ(wnd_->DisplayValue().toStdString(), number);
    wnd_->ButtonPressed(11);
    EXPECT_EQ(State(1), LINE_CALLING);
    EXPECT_EQ(wnd_->CallingLine(), 1);
    EXPECT_EQ(Field(NMainWnd::kStatus), Localized("MWCall"));
    EXPECT_FALSE(wnd_->CanDial());

    // Ringing: ring-back, once however many 180s come.
    ASSERT_TRUE(Spin([&] { return wnd_->PlayingTone() == "call.wav"; })) << callee.messages();
    Shot("calling");
    ASSERT_TRUE(Spin([&] { return State(1) == LINE_ACTIVE; })) << callee.messages();
    EXPECT_EQ(wnd_->TonesPlayed().count("call.wav"), 1);
    EXPECT_EQ(wnd_->PlayingTone(), "");
    EXPECT_EQ(Field(NMainWnd::kStatus), Localized("MWEstablish"));
    EXPECT_EQ(StatusColor(), kGreen);
    EXPECT_EQ(wnd_->CallingLine(), 0);
    EXPECT_TRUE(Spin([&] { return Field(NMainWnd::kCodec) == "PCMU"; }, 3s));
    EXPECT_TRUE(Spin([&] { return Field(NMainWnd::kTime) == "0:01"; }, 3s));
    Shot("connected");

    // A click on line 2 holds the call and selects line 2; a click on line 1 resumes it.
    EXPECT_TRUE(wnd_->AnimButtonPressed(2));
    EXPECT_EQ(State(1), LINE_HOLDED);
    EXPECT_EQ(wnd_->CurrentLine(), 2);
    EXPECT_EQ(State(2), LINE_ON);
    Spin([] { return false; }, 600ms);
    EXPECT_TRUE(wnd_->LineTimerRunning(1));
    EXPECT_EQ(State(1), LINE_HOLDED);
    // The hold stays in sight: line 1's held picture, its row's text, and what a click does.
    EXPECT_EQ(wnd_->LineButton(1)->Name(), "L1S3");
    EXPECT_EQ(wnd_->LineRow(1)[NMainWnd::kStatus], Localized("MWOnHold"));
    EXPECT_EQ(wnd_->LineButton(1)->toolTip(), Localized("LineResume").arg(1));
    EXPECT_EQ(wnd_->LineButton(2)->toolTip(), Localized("LineRelease").arg(2));
    EXPECT_EQ(wnd_->LineButton(3)->toolTip(), Localized("LineSelect").arg(3));
    Shot("held");
    EXPECT_TRUE(wnd_->AnimButtonPressed(1));
    ASSERT_TRUE(Spin([&] { return State(1) == LINE_ACTIVE && wnd_->CurrentLine() == 1; }));
    EXPECT_EQ(Field(NMainWnd::kStatus), Localized("MWEstablish"));
    EXPECT_EQ(StatusColor(), kGreen);
    EXPECT_EQ(wnd_->LineButton(3)->toolTip(), Localized("LineHoldSelect").arg(3));
    EXPECT_EQ(State(2), LINE_OFF);
    Spin([] { return false; }, 600ms);

    // Digits go out as INFOs of this call and show in place of the server.
    wnd_->ButtonPressed(4);
    wnd_->ButtonPressed(21);
    EXPECT_EQ(Field(NMainWnd::kInternalNr), "4#");
    ASSERT_TRUE(Spin([&] { return Count(callee.messages(), "Signal=") >= 2; }, 5s))
        << callee.messages();

    wnd_->ButtonPressed(12);
    EXPECT_EQ(Field(NMainWnd::kStatus), Localized("MWHangUp"));
    EXPECT_FALSE(wnd_->LineTimerRunning(1));
    EXPECT_EQ(Finish(callee, 15000ms), 0) << callee.log() << callee.messages();
    const std::string sip = callee.messages();
    // One INFO per digit, none other.
    EXPECT_NE(sip.find("Signal=4"), std::string::npos) << sip;
    EXPECT_NE(sip.find("Signal=#"), std::string::npos) << sip;
    EXPECT_EQ(Count(sip, "INFO sip:"), Count(sip, "Signal=4") + Count(sip, "Signal=#")) << sip;
    // The line stays selected, free for the next number.
    EXPECT_EQ(State(1), LINE_ON);
    EXPECT_EQ(call_table[0].last_event, 0);
    EXPECT_EQ(wnd_->CurrentLine(), 1);
    EXPECT_EQ(wnd_->Redial().toStdString(), number);
    ASSERT_FALSE(history_.empty());
    EXPECT_EQ(history_.front(), (std::pair<int, QString>{0, QString::fromStdString(number)}));
    EXPECT_EQ(durations_.size(), 1U);
    EXPECT_TRUE(wnd_->CanDial());
}

TEST_F(Calls, IncomingCallRingsIsAnsweredAndEndedByThePeer) {
    tk::Sipp caller(
        tk::FilledScenario(home_.path(), tk::SipFixture("caller_hangs_up.xml"), {{"talk", "2500"}}),
        Proxy(), {"-s", User()}, 40);
    ASSERT_TRUE(Spin([&] { return State(1) == LINE_RINGING; })) << caller.log();
    EXPECT_EQ(wnd_->PlayingTone(), "ringTone.wav");
    EXPECT_EQ(Field(NMainWnd::kStatus), Localized("MWRing"));
    EXPECT_EQ(Field(NMainWnd::kStatus1), "Sipp Caller");
    EXPECT_EQ(Field(NMainWnd::kStatus2), "3001");
    EXPECT_FALSE(wnd_->Window()->findChild<QWidget*>("iKey5")->isEnabled());
    EXPECT_FALSE(wnd_->CanDial());
    EXPECT_EQ(history_, (std::vector<std::pair<int, QString>>{{2, "3001"}}));
    Shot("ringing");

    // The call button answers it.
    wnd_->ButtonPressed(11);
    ASSERT_TRUE(Spin([&] { return State(1) == LINE_ACTIVE; })) << caller.messages();
    ASSERT_TRUE(Spin([&] { return Field(NMainWnd::kStatus) == Localized("MWConnected"); }));
    EXPECT_EQ(wnd_->PlayingTone(), "");
    EXPECT_TRUE(wnd_->Window()->findChild<QWidget*>("iKey5")->isEnabled());
    EXPECT_TRUE(wnd_->LineTimerRunning(1));
    EXPECT_FALSE(wnd_->MissedCall());

    // The caller hangs up.
    ASSERT_TRUE(Spin([&] { return State(1) == LINE_OFF; }, 10s)) << caller.messages();
    EXPECT_EQ(Field(NMainWnd::kStatus), Localized("MWClosed"));
    EXPECT_FALSE(wnd_->LineTimerRunning(1));
    EXPECT_EQ(wnd_->CurrentLine(), 0);
    EXPECT_TRUE(wnd_->Window()->findChild<QWidget*>("iMc")->isHidden());
    const std::vector<std::pair<int, QString>> want = {{2, "3001"}, {-2, "3001"}, {1, "3001"}};
    EXPECT_EQ(history_, want);
    EXPECT_EQ(durations_, (std::vector<std::pair<int, QString>>{{1, "3001"}}));
    EXPECT_EQ(Finish(caller, 10000ms), 0) << caller.log() << caller.messages();
}

// A caller that gives up before we answer: the ringing stops, the line is free and the call is
// marked missed.
TEST_F(Calls, ACallerWhoGivesUpIsMissed) {
    tk::Sipp caller(tk::SipFixture("uac_cancel.xml"), Proxy(), {"-s", User()}, 30);
    ASSERT_TRUE(Spin([&] { return State(1) == LINE_RINGING; })) << caller.log();
    EXPECT_EQ(wnd_->PlayingTone(), "ringTone.wav");
    // Selecting another line leaves a ringing call ringing, never on hold.
    EXPECT_TRUE(wnd_->AnimButtonPressed(2));
    EXPECT_EQ(State(1), LINE_RINGING);
    EXPECT_EQ(call_table[0].hold_mark, HOLD_NONE);
    EXPECT_EQ(Finish(caller, 10000ms), 0) << caller.log() << caller.messages();
    ASSERT_TRUE(Spin([&] { return State(1) == LINE_OFF; })) << caller.messages();
    EXPECT_EQ(wnd_->PlayingTone(), "");
    EXPECT_EQ(wnd_->CallingLine(), 0);
    EXPECT_TRUE(wnd_->Window()->findChild<QWidget*>("iKey5")->isEnabled());
    EXPECT_FALSE(wnd_->Window()->findChild<QWidget*>("iMc")->isHidden());
    ASSERT_EQ(history_.size(), 1U);
    EXPECT_EQ(history_[0].first, 2);
    EXPECT_TRUE(wnd_->CanDial());
}

// Paste keeps the number of a link; an over-long number is refused whole, not cut and dialled.
TEST_F(Calls, PastedAndOverLongNumbers) {
    QGuiApplication::clipboard()->setText("tel:+1 (555) 010");
    wnd_->paste();
    EXPECT_EQ(wnd_->CurrentLine(), 1);
    EXPECT_EQ(wnd_->DisplayValue(), "+1555010");
    EXPECT_EQ(Field(NMainWnd::kInternalNr), "127.0.0.1");
    wnd_->copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "+1555010");
    QGuiApplication::clipboard()->setText("call me maybe");
    wnd_->paste();
    EXPECT_EQ(Field(NMainWnd::kStatus), Localized("MWBadNumber"));
    EXPECT_EQ(wnd_->DisplayValue(), "+1555010");

    for (int i = 0; i < 8; ++i) wnd_->ButtonPressed(13);
    EXPECT_EQ(wnd_->DisplayValue(), "");
    // Typed on the window: dial characters go to the number, Backspace takes one back.
    QTest::keyClicks(wnd_->Window(), "12#");
    QTest::keyClick(wnd_->Window(), Qt::Key_Backspace);
    EXPECT_EQ(wnd_->DisplayValue(), "12");
    QTest::keyClick(wnd_->Window(), Qt::Key_Backspace);
    QTest::keyClick(wnd_->Window(), Qt::Key_Backspace);
    Dial(std::string(NMainWnd::kMaxNumberLength + 1, '5'));
    EXPECT_EQ(Field(NMainWnd::kStatus), Localized("MWNumberTooLong"));
    EXPECT_EQ(StatusColor(), kRed);
    EXPECT_EQ(State(1), LINE_ON);
    EXPECT_EQ(wnd_->CallingLine(), 0);
    EXPECT_TRUE(history_.empty());
}

// A second caller (baresip) while we talk: declined, the talking line's timer goes on; a third
// is answered from its line button, which holds the first; the first caller then hangs up while
// held.
TEST_F(Calls, SecondIncomingCallWhileTalking) {
    tk::Sipp first(
        tk::FilledScenario(home_.path(), tk::SipFixture("caller_hangs_up.xml"), {{"talk", "7000"}}),
        Proxy(), {"-s", User()}, 60);
    ASSERT_TRUE(Spin([&] { return State(1) == LINE_RINGING; })) << first.log();
    wnd_->ButtonPressed(11);
    ASSERT_TRUE(Spin([&] { return State(1) == LINE_ACTIVE; })) << first.messages();

    {
        tk::Baresip phone(tk::FreeUdpPort(), "carol", {"/dial sip:" + User() + "@" + Proxy()}, 20);
        ASSERT_TRUE(phone.ready()) << phone.log();
        ASSERT_TRUE(Spin([&] { return State(2) == LINE_RINGING; })) << phone.log();
        EXPECT_EQ(wnd_->CallingLine(), 2);
        EXPECT_EQ(wnd_->PlayingTone(), "ringTone.wav");
        EXPECT_EQ(State(1), LINE_ACTIVE);
        Shot("second_ringing");
        // Hang-up declines the ringing call and leaves the talking one alone.
        wnd_->HangUpButton();
        ASSERT_TRUE(Spin([&] { return State(2) == LINE_OFF; })) << phone.log();
        EXPECT_EQ(State(1), LINE_ACTIVE);
        EXPECT_TRUE(wnd_->LineTimerRunning(1));
        EXPECT_EQ(wnd_->PlayingTone(), "");
    }

    tk::Sipp second(tk::FilledScenario(home_.path(), tk::SipFixture("caller_hangs_up.xml"),
                                       {{"talk", "12000"}}),
                    Proxy(), {"-s", User()}, 60);
    ASSERT_TRUE(Spin([&] { return State(2) == LINE_RINGING; })) << second.log();
    EXPECT_TRUE(wnd_->AnimButtonPressed(2));
    ASSERT_TRUE(Spin([&] { return State(2) == LINE_ACTIVE; })) << second.messages();
    EXPECT_EQ(State(1), LINE_HOLDED);
    EXPECT_TRUE(wnd_->LineTimerRunning(1));
    EXPECT_TRUE(wnd_->LineTimerRunning(2));
    Shot("second_connected");

    // The held call ends at the peer: its timer stops and its line is free again.
    ASSERT_TRUE(Spin([&] { return State(1) == LINE_OFF; }, 20s)) << first.messages();
    EXPECT_FALSE(wnd_->LineTimerRunning(1));
    EXPECT_EQ(wnd_->LineRow(1)[NMainWnd::kStatus], Localized("MWClosed"));
    EXPECT_EQ(State(2), LINE_ACTIVE);
    EXPECT_TRUE(wnd_->LineTimerRunning(2));
    EXPECT_EQ(Finish(first, 10000ms), 0) << first.log() << first.messages();

    ASSERT_TRUE(Spin([&] { return State(2) == LINE_OFF; }, 20s)) << second.messages();
    EXPECT_FALSE(wnd_->LineTimerRunning(2));
    EXPECT_EQ(Finish(second, 10000ms), 0) << second.log() << second.messages();
}

// While our own call rings at the peer, an incoming INVITE is declined at once; its line shows
// held until the stack reports it closed, and nothing else on the panel changes.
TEST_F(Calls, AnIncomingCallWhileOursRingsIsDeclinedAtOnce) {
    tk::Sipp callee(tk::FilledScenario(home_.path(), Scenario("callee_refuses.xml"),
                                       {{"code", "486"}, {"reason", "Busy Here"}}),
                    "", {}, 40);
    const std::string number = NumberFor(callee.port());
    RegisterPeer(number, callee.port());
    Dial(number);
    ASSERT_TRUE(Spin([&] { return wnd_->PlayingTone() == "call.wav"; })) << callee.messages();
    tk::Sipp ringer(tk::SipFixture("ringer.xml"), Proxy(), {"-s", User()}, 30);
    EXPECT_EQ(Finish(ringer, 15000ms), 0) << ringer.log() << ringer.messages();
    EXPECT_NE(ringer.messages().find("603"), std::string::npos);
    EXPECT_EQ(wnd_->CallingLine(), 1);
    EXPECT_EQ(wnd_->TonesPlayed(), QStringList{"call.wav"});
    EXPECT_TRUE(history_.size() == 1 && history_[0].first == 0);
    EXPECT_EQ(Finish(callee, 15000ms), 0) << callee.log() << callee.messages();
}

TEST_F(Calls, FiveBusyLinesAndASixthRefused) {
    tk::Sipp uas(tk::SipFixture("callee_dtmf.xml"), "", {"-m", "5"}, 90);
    const std::string number = NumberFor(uas.port());
    RegisterPeer(number, uas.port());
    for (int l = 1; l <= CALL_LINES; ++l) {
        if (l > 1) {
            ASSERT_TRUE(wnd_->AnimButtonPressed(l)) << l;
        }
        ASSERT_TRUE(wnd_->DialRequest(QString::fromStdString(number))) << l;
        EXPECT_EQ(wnd_->CallingLine(), l);
        ASSERT_TRUE(Spin([&] { return State(l) == LINE_ACTIVE; })) << l << uas.log();
        // A line-button click is refused while a call is being placed; none is now.
        Spin([] { return false; }, 300ms);
    }
    for (int l = 1; l < CALL_LINES; ++l) EXPECT_EQ(State(l), LINE_HOLDED) << l;
    EXPECT_EQ(wnd_->CurrentLine(), 5);
    Shot("five_lines");

    // A sixth from the desktop finds no free line: refused, the talking line untouched.
    const std::string invite = "INVITE sip:" + number + "@";
    const int invites = Count(uas.messages(), invite);
    EXPECT_EQ(invites, 5);
    EXPECT_FALSE(wnd_->DialRequest(QString::fromStdString(number)));
    EXPECT_EQ(Field(NMainWnd::kStatus), Localized("MWNoLine"));
    EXPECT_EQ(StatusColor(), kRed);
    EXPECT_EQ(State(5), LINE_ACTIVE);
    Spin([] { return false; }, 500ms);
    EXPECT_EQ(Count(uas.messages(), invite), invites);

    // A sixth caller gets 486 from the call table: nothing rings, it is a missed call.
    history_.clear();
    tk::Sipp busy(tk::SipFixture("busy.xml"), Proxy(), {"-s", User()});
    EXPECT_EQ(Finish(busy, 15000ms), 0) << busy.log() << busy.messages();
    Spin([] { return false; }, 300ms);
    EXPECT_EQ(wnd_->PlayingTone(), "");
    EXPECT_TRUE(wnd_->Window()->findChild<QWidget*>("iKey5")->isEnabled());
    EXPECT_EQ(history_, (std::vector<std::pair<int, QString>>{{2, "sipp"}}));
    EXPECT_FALSE(wnd_->Window()->findChild<QWidget*>("iMc")->isHidden());
    EXPECT_EQ(State(5), LINE_ACTIVE);
    EXPECT_EQ(engine_->HangUpAll(), 5);
    EXPECT_EQ(Finish(uas, 20000ms), 0) << uas.log();
}

// The callee refuses: the tone stops, the not-available tone plays once, the line is free and
// dialling is open again.
TEST_F(Calls, RefusedCalls) {
    const struct {
        const char* code;
        const char* reason;
    } cases[] = {{"486", "Busy Here"}, {"603", "Decline"}};
    for (const auto& c : cases) {
        tk::Sipp callee(tk::FilledScenario(home_.path(), Scenario("callee_refuses.xml"),
                                           {{"code", c.code}, {"reason", c.reason}}),
                        "", {}, 40);
        const std::string number = NumberFor(callee.port());
        RegisterPeer(number, callee.port());
        Dial(number);
        ASSERT_TRUE(Spin([&] { return wnd_->PlayingTone() == "call.wav"; })) << c.code;
        ASSERT_TRUE(Spin([&] { return wnd_->PlayingTone() == "sit_disconnected.wav"; }))
            << c.code << callee.messages();
        EXPECT_EQ(Field(NMainWnd::kStatus), Localized("MWNotAvail")) << c.code;
        EXPECT_EQ(StatusColor(), kRed) << c.code;
        EXPECT_EQ(Field(NMainWnd::kSIPmsg).toStdString(), std::string(c.code) + " " + c.reason);
        EXPECT_EQ(State(1), LINE_OFF) << c.code;
        EXPECT_EQ(wnd_->CallingLine(), 0) << c.code;
        EXPECT_TRUE(wnd_->CanDial()) << c.code;
        EXPECT_EQ(Finish(callee, 10000ms), 0) << callee.log() << callee.messages();
        Shot(c.code);
    }
    EXPECT_EQ(durations_.size(), 2U);
}

// A callee that answers and is never heard: the call ends after the RTP timeout, its clock stops
// and its duration is kept, and the row says why.
TEST_F(Calls, ASilentCalleeIsHungUpAndItsClockStops) {
    const int timeout = telvaro::engine::Engine::RtpTimeout();
    telvaro::engine::Engine::SetRtpTimeout(2);
    tk::Sipp callee(Scenario("callee_silent.xml"), "", {}, 40);
    const std::string number = NumberFor(callee.port());
    RegisterPeer(number, callee.port());
    Dial(number);
    EXPECT_TRUE(Spin([&] { return wnd_->LineTimerRunning(1); }, 10s)) << callee.messages();
    EXPECT_TRUE(Spin([&] { return !wnd_->LineTimerRunning(1); }, 15s));
    EXPECT_EQ(Field(NMainWnd::kStatus), Localized("MWFailure"));
    EXPECT_EQ(Field(NMainWnd::kSIPmsg), "408 No media from the peer");
    EXPECT_EQ(Field(NMainWnd::kTime), "");
    EXPECT_EQ(durations_.size(), 1U);
    EXPECT_NE(State(1), LINE_ACTIVE);
    EXPECT_EQ(Finish(callee, 10000ms), 0) << callee.log() << callee.messages();
    telvaro::engine::Engine::SetRtpTimeout(timeout);
}

class Unanswered : public Calls {
  protected:
    Unanswered() { register_at_proxy_ = false; }
};

// No final answer at all: the stack gives up after its INVITE timer.
TEST_F(Unanswered, NoAnswer) {
    tk::Sipp registrar(Scenario("silent_registrar.xml"), "", {}, 90);
    RegisterAt("127.0.0.1:" + std::to_string(registrar.port()));
    Dial("123");
    EXPECT_EQ(State(1), LINE_CALLING);
    ASSERT_TRUE(Spin([&] { return Field(NMainWnd::kStatus) == Localized("MWNoAnswer"); }, 50s))
        << registrar.messages();
    EXPECT_EQ(StatusColor(), kRed);
    EXPECT_EQ(State(1), LINE_OFF);
    EXPECT_EQ(wnd_->CallingLine(), 0);
    EXPECT_TRUE(wnd_->CanDial());
}

}  // namespace
