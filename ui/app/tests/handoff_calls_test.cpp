// From a window's widget to a call on the wire, as the program joins the windows: a double-click
// in the history, the address book or the peers window sends an INVITE that a sipp phone behind
// kamailio receives; and the history's durations go to the call's own entry. Offscreen, loopback.
#include <gtest/gtest.h>

#include <QTabBar>
#include <QTableView>
#include <QTest>

#include <functional>
#include <memory>

#include "people.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/testkit/qt_events.h"
#include "telvaro/testkit/testkit_sip.h"
#include "telvaro/ui/app/main_wnd_wiring.h"
#include "telvaro/ui/contacts/NAddrBookWnd.h"
#include "telvaro/ui/contacts/NBonjourWnd.h"
#include "telvaro/ui/contacts/NCallsWnd.h"

namespace {

namespace tk = telvaro::testkit;
using namespace std::chrono_literals;
using telvaro::contacts::NCalls;
using telvaro::contacts::NCRow;

const tk::TempDir& Home() {
    static const tk::TempDir home("ui-app-handoff");
    return home;
}

bool Spin(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    return tk::PumpUntil(done, timeout);
}

std::string Scenario(const std::string& name) {
    return std::string(TELVARO_APP_TEST_SIP_DIR) + "/" + name;
}

// A scenario of the test kit with its [key] written in (sipp takes no variable as a
// time-out).
// sipp's exit status, with the window's events handled meanwhile.
int Finish(tk::Sipp& sipp, std::chrono::milliseconds timeout = 15s) {
    int status = -1;
    Spin([&] { return (status = sipp.wait(1ms)) != -1; }, timeout);
    return status;
}

void DoubleClickRow(QTableView* table, int row) {
    ASSERT_TRUE(table);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(table->window()));
    const QRect cell = table->visualRect(table->model()->index(row, 0));
    ASSERT_TRUE(cell.isValid());
    // The double-click event alone is no double-click: the press before it comes first.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
}

class Handoff : public telvaro::app::testing::MainWndWiring {
  protected:
    Handoff() : MainWndWiring("ui_app_handoff_test", Home()) {}
    static void SetUpTestSuite() { proxy_ = new tk::Kamailio(tk::FreeUdpPort()); }
    static void TearDownTestSuite() {
        delete proxy_;
        proxy_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(proxy_->ready()) << proxy_->log();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(),
                 1);
        std::filesystem::remove(home_ / "data/Dravik/AddrBook");
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
        session_.SetReleasedLineState(LINE_ON);
        MainWndWiring::SetUp();
        telvaro::engine::Engine::SetLocalRtpPort(QString::number(tk::FreeRtpPortPair()));
        engine_->Start("", 0, 0);
        ASSERT_TRUE(engine_->Running());
        ASSERT_GE(engine_->Register({User(), "secret", Server()}), 0);
        ASSERT_TRUE(Spin([&] { return engine_->RegisteredCount() == 1; }, 20s)) << proxy_->log();
    }
    void Join() override {
        people_ = std::make_unique<telvaro::app::People>(*wnd_, *prefs_, contacts_->book);
    }
    void TearDown() override {
        if (engine_) engine_->HangUpAll();
        Spin([] { return false; }, 300ms);
        people_.reset();
        MainWndWiring::TearDown();
        engine_.reset();
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
    }

    static std::string Server() { return "127.0.0.1:" + std::to_string(proxy_->port()); }
    static QString QServer() { return QString::fromStdString(Server()); }
    // A user of its own per test, so that a stale binding of another test never answers.
    static std::string User() {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        return "h" + std::to_string(std::hash<std::string>{}(name) % 1000000);
    }

    // A phone registered at the proxy as `number` must receive the INVITE that `act` causes; the
    // call is then hung up from the main window.
    void ExpectCallTo(const std::string& number, const std::function<void()>& act) {
        tk::Sipp callee(tk::SipFixture("uas.xml"), "", {}, 30);
        tk::Sipp reg(tk::SipFixture("register_peer.xml").string(), Server(),
                     {"-s", number, "-au", number, "-ap", "secret", "-key", "peer_port",
                      std::to_string(callee.port())});
        ASSERT_EQ(Finish(reg, 10s), 0) << reg.log();
        act();
        ASSERT_TRUE(Spin([&] {
            return callee.messages().find("INVITE sip:" + number + "@") != std::string::npos;
        })) << callee.messages();
        ASSERT_TRUE(Spin([&] { return call_table[0].line_state == LINE_ACTIVE; }))
            << callee.messages();
        Click(12);
        EXPECT_EQ(Finish(callee), 0) << callee.messages();
        // The main window placed it: it is the newest dialled call.
        const auto& dialled = contacts_->calls.List(NCalls::kDialled);
        ASSERT_FALSE(dialled.empty());
        EXPECT_EQ(dialled.front()->iHardNumber.toStdString(), number);
        EXPECT_EQ(dialled.front()->iServer, QServer());
    }

    static tk::Kamailio* proxy_;
    std::unique_ptr<telvaro::app::People> people_;
};

tk::Kamailio* Handoff::proxy_ = nullptr;

TEST_F(Handoff, ADoubleClickInTheHistoryCallsTheEntryBack) {
    contacts_->calls.AddCall(NCRow::Make("", "5101", QServer()), NCalls::kMissed);
    ExpectCallTo("5101", [&] {
        Click(24);
        auto& wnd = contacts_->callsWnd;
        ASSERT_TRUE(wnd.Window());
        wnd.Tabs()->setCurrentIndex(NCalls::kMissed);
        DoubleClickRow(wnd.Browser(), 0);
    });
}

TEST_F(Handoff, ADoubleClickInTheAddressBookCallsTheContact) {
    contacts_->book.AddUser("Ann", "5102", QServer());
    ExpectCallTo("5102", [&] {
        Click(22);
        ASSERT_TRUE(contacts_->bookWnd.Window());
        DoubleClickRow(contacts_->bookWnd.Browser(), 0);
    });
}

TEST_F(Handoff, ADoubleClickInThePeersWindowCallsThePeer) {
    telvaro::contacts::peers::NRdvRow peer;
    peer.iName = "Office";
    peer.iDomain = "local";
    peer.iIPAddr = "127.0.0.1";
    peer.iSpec = "Anna\n5103\n" + QServer();
    people_->bonjour.AddFoundHost(peer);
    ExpectCallTo("5103", [&] {
        Click(33);
        ASSERT_TRUE(people_->bonjourWnd.Window());
        DoubleClickRow(people_->bonjourWnd.Browser(), 0);
    });
}

// A caller rings, and the same caller's second INVITE is refused (488) and listed as missed
// while the first still rings: the first call's end must not give its ringing time to the newer
// entry that merely looks the same.
TEST_F(Handoff, ADurationGoesToTheCallsOwnEntryOnly) {
    const auto& missed = contacts_->calls.List(NCalls::kMissed);
    {
        // Alone, a call's entry heads its list and gets its duration.
        tk::Sipp caller(Scenario("rings_then_cancels.xml"), Server(), {"-s", User()}, 30);
        EXPECT_EQ(Finish(caller), 0) << caller.messages();
        ASSERT_EQ(missed.size(), 1u);
        EXPECT_TRUE(Spin([&] { return !missed[0]->iDuration.isEmpty(); }, 5s));
    }
    tk::Sipp first(Scenario("rings_then_cancels.xml"), Server(), {"-s", User()}, 30);
    ASSERT_TRUE(Spin([&] { return missed.size() == 2u; })) << first.messages();
    const telvaro::contacts::NCRowPtr ringing = missed[0];
    tk::Sipp second(Scenario("offers_no_codec.xml"), Server(), {"-s", User()}, 30);
    EXPECT_EQ(Finish(second), 0) << second.messages();
    ASSERT_EQ(missed.size(), 3u);
    EXPECT_TRUE(missed[0]->IsEqual(*ringing));
    EXPECT_EQ(Finish(first), 0) << first.messages();
    ASSERT_TRUE(Spin([&] { return call_table[0].line_state != LINE_RINGING; }));
    EXPECT_EQ(missed[0]->iDuration, "");
    EXPECT_EQ(missed[1], ringing);
    EXPECT_EQ(ringing->iDuration, "");
}

// A refused INVITE has no line; its end leaves the duration of the call in progress to that
// call's own end.
TEST_F(Handoff, ARefusedCallEndingMidCallLeavesTheDurationToTheCall) {
    tk::Sipp talker(
        tk::FilledScenario(home_.path(), tk::SipFixture("caller_hangs_up.xml"), {{"talk", "2500"}}),
        Server(), {"-s", User()}, 40);
    ASSERT_TRUE(Spin([&] { return wnd_->CallingLine() > 0; })) << talker.messages();
    const int line = wnd_->CallingLine();
    Click(11);
    ASSERT_TRUE(Spin([&] { return call_table[line - 1].line_state == LINE_ACTIVE; }))
        << talker.messages();
    const auto& answered = contacts_->calls.List(NCalls::kAnswered);
    ASSERT_EQ(answered.size(), 1u);
    const telvaro::contacts::NCRowPtr call = answered[0];
    tk::Sipp refused(Scenario("offers_no_codec.xml"), Server(), {"-s", User()}, 30);
    EXPECT_EQ(Finish(refused), 0) << refused.messages();
    EXPECT_EQ(Finish(talker, 20s), 0) << talker.messages();
    ASSERT_TRUE(Spin([&] { return !call->iDuration.isEmpty(); }, 5s));
    EXPECT_TRUE(call->iDuration == "0:02 min" || call->iDuration == "0:03 min")
        << call->iDuration.toStdString();
}

}  // namespace
