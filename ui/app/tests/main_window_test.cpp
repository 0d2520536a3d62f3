// The main window as a user meets it in each look (built-in, Daylight, Graphite): the real
// telvaro on Xvfb with openbox, registered at kamailio, calling a sipp callee; driven with
// xdotool and probed on screen.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>

#include <string>

#include "telvaro/prefs/NPrefs.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/testkit_sip.h"
#include "telvaro/ui/app/desktop.h"

namespace {

namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace telvaro::app::testing;

// Where a look puts what the tests click, in window coordinates.
struct Look {
    const char* skin;
    QRect mute, line1, line2, numbers;
};
// The built-in look's form, and our skins (their picture 20 points below the window's top).
const Look kBuiltIn{
    "iPod", {99, 244, 28, 28}, {15, 206, 40, 30}, {61, 206, 40, 30}, {155, 244, 28, 28}};
const Look kDaylight{
    "Daylight", {118, 272, 29, 30}, {22, 232, 46, 26}, {77, 232, 46, 26}, {182, 272, 29, 30}};
const Look kGraphite{
    "Graphite", {118, 272, 29, 30}, {22, 232, 46, 26}, {77, 232, 46, 26}, {182, 272, 29, 30}};

bool Red(QColor p) {
    return p.red() > 180 && p.green() < 100 && p.blue() < 100;
}

// The lamp of a held line.
bool Amber(QColor p) {
    return p.red() > 200 && p.green() > 130 && p.green() < 195 && p.blue() < 100;
}

void ClickAt(const std::string& window, QPoint at, int button = 1) {
    const QRect w = Geometry(window);
    Xdo({"mousemove", std::to_string(w.x() + at.x()), std::to_string(w.y() + at.y()), "click",
         std::to_string(button)});
    // Away again, so that no hover look stays.
    Xdo({"mousemove", "1300", "700"});
}

int InWindow(const std::string& window, const QRect& r, bool (*test)(QColor)) {
    return CountPixels(Screen(), r.translated(Geometry(window).topLeft()), test);
}

class MainWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        kamailio_ = new tk::Kamailio(tk::FreeUdpPort());
        server_ = "127.0.0.1:" + std::to_string(kamailio_->port());
        ASSERT_EQ(keychain_set_password(server_.c_str(), "alice", "secret"), 1);
    }
    static void TearDownTestSuite() {
        delete kamailio_;
        kamailio_ = nullptr;
    }
    static tk::Kamailio* kamailio_;
    static std::string server_;
};
tk::Kamailio* MainWindow::kamailio_ = nullptr;
std::string MainWindow::server_;

// In a call, in each look: the mute button shows its on picture (struck through in red) exactly
// while muted, and a line button click puts the call on hold with the held line's lamp lit.
TEST_F(MainWindow, MuteAndHoldShowTheirStateInEveryLook) {
    ASSERT_TRUE(kamailio_->ready()) << kamailio_->log();
    tk::Sipp callee(tk::SipFixture("callee_dtmf.xml").string(), "", {"-m", "3"}, 240);
    {
        tk::Sipp reg(tk::SipFixture("register_peer.xml").string(), server_,
                     {"-s", "123", "-au", "123", "-ap", "secret", "-key", "peer_port",
                      std::to_string(callee.port())});
        ASSERT_EQ(reg.wait(10s), 0) << reg.log();
    }
    int calls = 0;
    for (const Look& look : {kBuiltIn, kDaylight, kGraphite}) {
        SCOPED_TRACE(look.skin);
        const std::string name = look.skin == kBuiltIn.skin ? "builtin" : look.skin;
        WritePrefs({Account(server_, "alice")}, {{"CurrSkin", look.skin}});
        Telvaro t("look_" + name);
        ASSERT_TRUE(t.WaitLog("registered")) << t.Log() << kamailio_->log();
        const std::string wnd = WindowNamed("Telvaro");
        ASSERT_FALSE(wnd.empty()) << t.Log();
        Xdo({"mousemove", "1300", "700", "sleep", "0.5"});
        SaveScreen(name + "_idle");
        EXPECT_EQ(InWindow(wnd, look.mute, Red), 0);

        ASSERT_TRUE(Xdo({"windowactivate", "--sync", wnd, "sleep", "0.3"}));
        ASSERT_TRUE(Xdo({"type", "--delay", "60", "123"}));
        const int acks = Count(callee.messages(), "ACK sip:");
        ASSERT_TRUE(Xdo({"key", "Return"}));
        ++calls;
        ASSERT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), "ACK sip:") > acks; }, 10s))
            << t.Log() << callee.messages();
        Xdo({"sleep", "0.5"});
        SaveScreen(name + "_call");

        ClickAt(wnd, look.mute.center());
        EXPECT_TRUE(tk::WaitFor([&] { return InWindow(wnd, look.mute, Red) > 15; }, 5s))
            << InWindow(wnd, look.mute, Red);
        SaveScreen(name + "_muted");
        ClickAt(wnd, look.mute.center());
        EXPECT_TRUE(tk::WaitFor([&] { return InWindow(wnd, look.mute, Red) == 0; }, 5s));

        // Line 2 holds the call on line 1, whose lamp turns amber; line 1 resumes it. The click
        // on line 2 lands in the strip just above it, which belongs to the button.
        EXPECT_EQ(InWindow(wnd, look.line1, Amber), 0);
        ClickAt(wnd, QPoint(look.line2.center().x(), look.line2.top() - 5));
        EXPECT_TRUE(tk::WaitFor([&] { return InWindow(wnd, look.line1, Amber) > 3; }, 5s));
        SaveScreen(name + "_held");
        ClickAt(wnd, look.line1.center());
        EXPECT_TRUE(tk::WaitFor([&] { return InWindow(wnd, look.line1, Amber) == 0; }, 5s));

        EXPECT_EQ(t.Quit(), 0) << t.Log();
        EXPECT_TRUE(
            tk::WaitFor([&] { return Count(callee.messages(), "BYE sip:") == calls; }, 10s));
    }
    EXPECT_EQ(callee.wait(15s), 0) << callee.log() << callee.messages();
}

// The Numbers window in each look: from its button where the look shows one, else from the
// window's menu; it lists the account registered, and Copy puts its rows on the clipboard.
TEST_F(MainWindow, TheNumbersWindowIsReachableAndCopiesTheAccount) {
    ASSERT_TRUE(kamailio_->ready()) << kamailio_->log();
    // A skin of a user's own without places for the newer buttons.
    const fs::path own = Home() / "data" / "telvaro" / "Skins";
    fs::create_directories(own);
    ASSERT_EQ(tk::RunCommand({"python3", TELVARO_SOURCE_DIR "/resources/skins/make_skins.py",
                              own.string(), "Probe"}),
              0);
    struct Case {
        const char* skin;
        QRect button;  // empty: the menu
    };
    for (const Case& c :
         {Case{"iPod", kBuiltIn.numbers}, Case{"Graphite", kGraphite.numbers}, Case{"Probe", {}}}) {
        SCOPED_TRACE(c.skin);
        WritePrefs({Account(server_, "alice")}, {{"CurrSkin", c.skin}});
        Telvaro t(std::string("numbers_") + c.skin);
        ASSERT_TRUE(t.WaitLog("registered")) << t.Log() << kamailio_->log();
        const std::string wnd = WindowNamed("Telvaro");
        ASSERT_FALSE(wnd.empty()) << t.Log();
        if (!c.button.isEmpty()) {
            ClickAt(wnd, c.button.center());
        } else {
            // The menu starts with the windows whose buttons the skin hides.
            ClickAt(wnd, QPoint(100, 250), 3);
            Xdo({"sleep", "0.7", "key", "--delay", "100", "Down", "Down", "Return"});
        }
        const std::string numbers = WindowNamed("Numbers");
        ASSERT_FALSE(numbers.empty()) << t.Log();
        SaveScreen(std::string("numbers_") + c.skin);
        QGuiApplication::clipboard()->clear();
        ASSERT_TRUE(Xdo({"windowactivate", "--sync", numbers, "sleep", "0.3", "key", "alt+c"}));
        const std::string row = "alice\t" + server_ + "\tRegistered\n";
        EXPECT_TRUE(tk::WaitFor(
            [&] {
                QCoreApplication::processEvents();
                return QGuiApplication::clipboard()->text().toStdString() == row;
            },
            5s))
            << QGuiApplication::clipboard()->text().toStdString();
        EXPECT_EQ(t.Quit(), 0) << t.Log();
    }
}

// At twice the scale on a 1366 x 768 screen the main window is taller than the screen: it opens
// with its top on screen, and dragged up by its picture it shows its bottom.
TEST_F(MainWindow, AtDoubleScaleTheWindowCanBeBroughtWhollyOnScreen) {
    WritePrefs({Account(server_, "alice")});
    Telvaro t("scale2", {{"QT_SCALE_FACTOR", "2"}});
    ASSERT_TRUE(t.WaitLog("registered")) << t.Log();
    const std::string wnd = WindowNamed("Telvaro");
    ASSERT_FALSE(wnd.empty()) << t.Log();
    Xdo({"sleep", "1"});
    QRect g = Geometry(wnd);
    ASSERT_GT(g.height(), 768);
    EXPECT_GE(g.top(), 0);
    EXPECT_GE(g.left(), 0);
    EXPECT_LE(g.right(), 1365);
    SaveScreen("scale2_top");
    // Up by the picture's left margin beside the keys, further than needed: it stops with its
    // bottom at the screen's.
    const int x = g.x() + 12, y = g.y() + 700;
    ASSERT_TRUE(Xdo({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1",
                     "mousemove", std::to_string(x), std::to_string(y - 200), "mousemove",
                     std::to_string(x), "0", "mouseup", "1"}));
    EXPECT_TRUE(tk::WaitFor([&] { return Geometry(wnd).bottom() == 767; }, 5s))
        << Geometry(wnd).y();
    SaveScreen("scale2_bottom");
    EXPECT_EQ(t.Quit(), 0) << t.Log();
}

const bool kDesktop =
    UseDesktop({.screen = "1366x768x24", .windowManager = true, .programs = {"kamailio", "sipp"}});

}  // namespace
