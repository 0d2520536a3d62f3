// The main window as a user lives with it: the real telvaro under Xvfb with openbox managing the
// windows, on a private bus and keyring, against kamailio and sipp callers on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "telvaro/prefs/NPrefs.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/testkit_sip.h"
#include "telvaro/ui/app/desktop.h"

namespace {

namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace telvaro::app::testing;

// A caller that rings up to 20 s, talks `talk_ms` once answered and hangs up.
std::string Caller(int talk_ms) {
    std::string text = tk::ReadFile(tk::SipFixture("caller_hangs_up.xml"));
    for (size_t at; (at = text.find("[talk]")) != std::string::npos;)
        text.replace(at, 6, std::to_string(talk_ms));
    const fs::path file = Home() / ("caller_" + std::to_string(talk_ms) + ".xml");
    std::ofstream(file) << text;
    return file.string();
}

bool Dark(QColor p) {
    return p.red() < 80 && p.green() < 80 && p.blue() < 80;
}

bool Red(QColor p) {
    return p.red() > 190 && p.green() < 90 && p.blue() < 90;
}

// The status line of the built-in look, inside the main window.
QRect StatusLine(const std::string& main) {
    const QRect at = Geometry(main);
    return {at.x() + 22, at.y() + 44, 210, 18};
}

// Pixels of the status line whose colour passes `ink`, and how far they reach from its left.
struct Ink {
    int pixels = 0;
    int right = -1;
};
Ink StatusInk(const std::string& main, const std::function<bool(QColor)>& ink) {
    const QImage shot = Screen();
    const QRect line = StatusLine(main);
    Ink found;
    for (int y = line.top(); y <= line.bottom(); ++y)
        for (int x = line.left(); x <= line.right(); ++x)
            if (ink(shot.pixelColor(x, y))) {
                ++found.pixels;
                found.right = std::max(found.right, x - line.left());
            }
    return found;
}

// True when the window manager stacks window `a` above window `b` (ids as xdotool gives them).
bool StackedAbove(const std::string& a, const std::string& b) {
    std::string list;
    Run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}, &list);
    std::vector<unsigned long> order;
    for (size_t at = list.find("0x"); at != std::string::npos; at = list.find("0x", at + 2))
        order.push_back(std::stoul(list.substr(at), nullptr, 16));
    const auto pos = [&](const std::string& w) {
        return std::find(order.begin(), order.end(), std::stoul(w)) - order.begin();
    };
    return !a.empty() && !b.empty() && pos(a) > pos(b);
}

QImage StatusPicture(const std::string& main) {
    return Screen().copy(StatusLine(main));
}

class Window : public ::testing::Test {
  protected:
    void SetUp() override {
        WritePrefs({});
        ASSERT_TRUE(kamailio_.ready()) << kamailio_.log();
        server_ = "127.0.0.1:" + std::to_string(kamailio_.port());
    }

    // telvaro registered as alice; its main window.
    std::string StartRegistered(Telvaro& t) {
        if (!t.WaitLog("registered")) {
            ADD_FAILURE() << t.Log() << kamailio_.log();
            return {};
        }
        return WindowNamed("Telvaro");
    }

    // A caller from loopback at alice, through kamailio, ringing once `180` went back.
    std::unique_ptr<tk::Sipp> Call(const std::string& scenario, std::vector<std::string> args) {
        args.insert(args.begin(), {"-s", "alice"});
        auto caller = std::make_unique<tk::Sipp>(scenario, server_, args, 60);
        EXPECT_TRUE(tk::WaitFor(
            [&] { return caller->messages().find("SIP/2.0 180") != std::string::npos; }, 15s))
            << caller->messages();
        return caller;
    }

    tk::Kamailio kamailio_{tk::FreeUdpPort()};
    std::string server_;
};

// A new user adds an account in the preferences that open by themselves and confirms them with
// Return: it registers. A wrong password leaves its reason on the status line; an account
// without a password says so instead of "Connecting...".
TEST_F(Window, TheStatusLineSaysWhatIsTrue) {
    {
        Telvaro t("new_user");
        const std::string prefs = WindowNamed("Telvaro Preferences");
        ASSERT_FALSE(prefs.empty()) << t.Log();
        const std::string main = WindowNamed("Telvaro");
        ASSERT_FALSE(main.empty());
        // Side by side, as a user would put them.
        ASSERT_TRUE(Xdo({"windowmove", "--sync", main, "40", "60"}));
        ASSERT_TRUE(Xdo({"windowmove", "--sync", prefs, "420", "60"}));
        EXPECT_TRUE(tk::WaitFor([&] { return StatusInk(main, Red).pixels > 20; }, 5s));
        // Add, then server, user id and password in the order the Tab key takes them.
        ASSERT_TRUE(Xdo({"windowactivate", "--sync", prefs}));
        ASSERT_TRUE(Xdo({"mousemove", "--window", prefs, "477", "89", "click", "1"}));
        ASSERT_TRUE(Xdo({"sleep", "0.3", "type", "--delay", "30", server_}));
        ASSERT_TRUE(Xdo({"key", "Tab", "type", "--delay", "30", "alice"}));
        ASSERT_TRUE(Xdo({"key", "Tab", "type", "--delay", "30", "secret"}));
        SaveScreen("new_account");
        ASSERT_TRUE(Xdo({"key", "Return"}));
        EXPECT_TRUE(tk::WaitFor([] { return !Shown("Telvaro Preferences"); }, 5s));
        ASSERT_TRUE(t.WaitLog("registered")) << t.Log() << kamailio_.log();
        EXPECT_TRUE(tk::WaitFor(
            [&] { return StatusInk(main, Red).pixels == 0 && StatusInk(main, Dark).pixels > 20; },
            5s));
        SaveScreen("new_account_registered");

        // A wrong password: refused, and the reason stays after the response text went.
        ASSERT_TRUE(Xdo({"windowactivate", "--sync", main, "key", "ctrl+comma"}));
        const std::string again = WindowNamed("Telvaro Preferences");
        ASSERT_FALSE(again.empty());
        ASSERT_TRUE(Xdo({"windowmove", "--sync", again, "420", "60"}));
        ASSERT_TRUE(Xdo({"mousemove", "--window", again, "309", "179", "click", "1"}));
        ASSERT_TRUE(Xdo({"key", "ctrl+a", "type", "--delay", "30", "wrong"}));
        ASSERT_TRUE(Xdo({"key", "Return"}));
        ASSERT_TRUE(t.WaitLog("registration failed")) << t.Log();
        std::this_thread::sleep_for(5s);
        const Ink refused = StatusInk(main, Red);
        SaveScreen("wrong_password");
        EXPECT_GT(refused.pixels, 20);
        // Longer than "Not registered" alone.
        EXPECT_GT(refused.right, 130) << refused.right;
        ::kill(t.Pid(), SIGTERM);
        EXPECT_EQ(t.Wait(15s), 0) << t.Log();
    }
    // An enabled account whose password is in no keyring: no registration can be sent.
    WritePrefs({Account(server_, "nopass")});
    Telvaro t("no_password");
    ASSERT_TRUE(t.WaitLog("Telvaro started")) << t.Log();
    const std::string main = WindowNamed("Telvaro");
    ASSERT_FALSE(main.empty());
    EXPECT_TRUE(tk::WaitFor([&] { return StatusInk(main, Red).right > 130; }, 5s))
        << StatusInk(main, Red).right;
    SaveScreen("no_password");
    ::kill(t.Pid(), SIGTERM);
    EXPECT_EQ(t.Wait(15s), 0) << t.Log();
}

// Another program has the keyboard when a call comes in: the phone's window shows (also when it
// was minimised) and asks for attention, but what the user types stays in the other program until
// they turn to the phone.
TEST_F(Window, AnIncomingCallLeavesTheKeyboardWhereItIs) {
    ASSERT_EQ(keychain_set_password(server_.c_str(), "alice", "secret"), 1);
    WritePrefs({Account(server_, "alice")});
    Telvaro t("incoming");
    const std::string main = StartRegistered(t);
    ASSERT_FALSE(main.empty());

    // The other program: xev, which prints the keys it gets.
    tk::Process::Options xev_options;
    xev_options.logFile = Home() / "xev.log";
    fs::remove(xev_options.logFile);
    tk::Process xev({"stdbuf", "-oL", "xev", "-event", "keyboard", "-geometry", "360x240+760+80"},
                    xev_options);
    const std::string editor = WindowNamed("Event Tester");
    ASSERT_FALSE(editor.empty());
    // Partly over the phone's window.
    const QRect at = Geometry(main);
    ASSERT_TRUE(Xdo({"windowmove", "--sync", editor, std::to_string(at.x() + 120),
                     std::to_string(at.y() + 200)}));
    ASSERT_TRUE(Xdo({"windowactivate", "--sync", editor}));
    ASSERT_EQ(ActiveWindow(), editor);
    ASSERT_TRUE(StackedAbove(editor, main));

    auto first = Call(Caller(1500), {});
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ActiveWindow(), editor);
    EXPECT_TRUE(Shown("Telvaro"));
    EXPECT_TRUE(StackedAbove(main, editor));
    EXPECT_NE(Property(main, "_NET_WM_STATE").find("_NET_WM_STATE_DEMANDS_ATTENTION"),
              std::string::npos)
        << Property(main, "_NET_WM_STATE");
    SaveScreen("ringing_behind_another_program");
    ASSERT_TRUE(Xdo({"type", "--delay", "60", "ls"}));
    ASSERT_TRUE(Xdo({"key", "Return"}));
    EXPECT_TRUE(tk::WaitFor(
        [&] {
            return tk::ReadFile(xev_options.logFile).find("keysym 0xff0d, Return") !=
                   std::string::npos;
        },
        5s))
        << tk::ReadFile(xev_options.logFile);
    const std::string typed = tk::ReadFile(xev_options.logFile);
    EXPECT_NE(typed.find("keysym 0x6c, l"), std::string::npos);
    EXPECT_NE(typed.find("keysym 0x73, s"), std::string::npos);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Count(first->messages(), "SIP/2.0 200"), 0) << first->messages();
    EXPECT_EQ(ActiveWindow(), editor);

    // The user turns to the phone: now Return answers.
    ASSERT_TRUE(Xdo({"windowactivate", "--sync", main}));
    ASSERT_TRUE(Xdo({"key", "Return"}));
    EXPECT_EQ(first->wait(20s), 0) << first->messages();

    // A second call while the window is minimised: it comes back without the keyboard.
    ASSERT_TRUE(Xdo({"windowactivate", "--sync", editor}));
    ASSERT_TRUE(Xdo({"windowminimize", "--sync", main}));
    ASSERT_TRUE(tk::WaitFor([] { return !Shown("Telvaro"); }, 5s));
    auto second = Call(Caller(500), {});
    ASSERT_TRUE(tk::WaitFor([] { return Shown("Telvaro"); }, 5s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ActiveWindow(), editor);
    SaveScreen("minimised_window_ringing");
    // And it takes the keyboard again once the user turns to it.
    ASSERT_TRUE(Xdo({"windowactivate", "--sync", main}));
    EXPECT_EQ(ActiveWindow(), main);
    ASSERT_TRUE(Xdo({"key", "Return"}));
    EXPECT_EQ(second->wait(20s), 0) << second->messages();

    ::kill(t.Pid(), SIGTERM);
    EXPECT_EQ(t.Wait(15s), 0) << t.Log();
}

// A call that comes in just after another ended keeps "Incoming call" on the status line past
// the moment the ended call's status would have been reset.
TEST_F(Window, ARingJustAfterAHangUpStaysOnTheStatusLine) {
    ASSERT_EQ(keychain_set_password(server_.c_str(), "alice", "secret"), 1);
    WritePrefs({Account(server_, "alice")});
    Telvaro t("ring_after_hangup");
    const std::string main = StartRegistered(t);
    ASSERT_FALSE(main.empty());
    auto first = Call(Caller(1000), {});
    ASSERT_TRUE(Xdo({"windowactivate", "--sync", main, "key", "Return"}));
    ASSERT_EQ(first->wait(20s), 0) << first->messages();
    auto second = Call(Caller(500), {});
    std::this_thread::sleep_for(500ms);
    const QImage ringing = StatusPicture(main);
    SaveScreen("ring_after_hangup");
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(StatusPicture(main) == ringing) << "the status line changed";
    SaveScreen("ring_after_hangup_later");
    ::kill(t.Pid(), SIGTERM);
    EXPECT_EQ(t.Wait(15s), 0) << t.Log();
}

// However the program is quit during a call, the call ends in the history with its duration.
TEST_F(Window, QuittingDuringACallKeepsItsDurationInTheHistory) {
    ASSERT_EQ(keychain_set_password(server_.c_str(), "alice", "secret"), 1);
    const std::string callee = tk::SipFixture("uac_call_bye.xml").string();
    const struct {
        const char* name;
        std::function<void(Telvaro&, const std::string&)> quit;
    } paths[] = {
        {"SIGTERM", [](Telvaro& t, const std::string&) { ::kill(t.Pid(), SIGTERM); }},
        {"Ctrl+Q",
         [](Telvaro&, const std::string&) {
             Xdo({"key", "ctrl+q"});
         }},
        // The window manager's close (openbox: Alt+F4) on the frameless window.
        {"close",
         [](Telvaro&, const std::string& main) {
             Xdo({"windowactivate", "--sync", main, "key", "alt+F4"});
         }},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        WritePrefs({Account(server_, "alice")});
        Telvaro t(std::string("quit_") + path.name);
        const std::string main = StartRegistered(t);
        ASSERT_FALSE(main.empty());
        auto caller = Call(callee, {});
        ASSERT_TRUE(Xdo({"windowactivate", "--sync", main, "key", "Return"}));
        ASSERT_TRUE(tk::WaitFor([&] { return Count(caller->messages(), "ACK sip:") == 1; }, 10s))
            << caller->messages();
        std::this_thread::sleep_for(2500ms);
        path.quit(t, main);
        ASSERT_EQ(t.Wait(15s), 0) << t.Log();
        EXPECT_EQ(caller->wait(10s), 0) << caller->messages();
        const QJsonArray answered = SavedPrefs()["Calls"].toObject()["Answered"].toArray();
        ASSERT_FALSE(answered.isEmpty()) << tk::ReadFile(PrefsFile());
        const QString duration = answered[0].toObject()["Duration"].toString();
        EXPECT_TRUE(QRegularExpression("^0:0[2-9] min$").match(duration).hasMatch())
            << duration.toStdString();
    }
}

// Every window carries the program's icon; a secondary window closes with Escape and Ctrl+W,
// and Return presses its OK.
TEST_F(Window, SecondaryWindowsCarryTheIconAndCloseByKeys) {
    Telvaro t("windows");
    const std::string prefs = WindowNamed("Telvaro Preferences");
    ASSERT_FALSE(prefs.empty()) << t.Log();
    const std::string main = WindowNamed("Telvaro");
    ASSERT_FALSE(main.empty());
    const auto has_icon = [](const std::string& w) {
        return Property(w, "_NET_WM_ICON").find("not found") == std::string::npos;
    };
    EXPECT_TRUE(has_icon(main));
    EXPECT_TRUE(has_icon(prefs));
    ASSERT_TRUE(Xdo({"windowactivate", "--sync", prefs, "key", "ctrl+w"}));
    EXPECT_TRUE(tk::WaitFor([] { return !Shown("Telvaro Preferences"); }, 5s));

    // Items of the main window's menu, counted from its top.
    const auto from_menu = [&](int downs) {
        return [&, downs] {
            Xdo({"windowactivate", "--sync", main, "key", "Menu", "sleep", "0.5"});
            for (int i = 0; i < downs; ++i) Xdo({"key", "Down"});
            Xdo({"key", "Return"});
        };
    };
    const auto history = [&] { Xdo({"mousemove", "--window", main, "57", "258", "click", "1"}); };
    const struct {
        const char* title;
        std::function<void()> open;
        const char* close;
    } windows[] = {
        {"About Telvaro", from_menu(2), "Return"},
        {"About Telvaro", from_menu(2), "Escape"},
        {"Last Calls", history, "Escape"},
        {"Last Calls", history, "ctrl+w"},
        {"Ask Telvaro for Support", from_menu(5), "Escape"},
        {"Telvaro Preferences",
         [&] {
             Xdo({"windowactivate", "--sync", main, "key", "ctrl+comma"});
         },
         "Return"},
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(std::string(w.title) + " " + w.close);
        w.open();
        const std::string id = WindowNamed(w.title);
        ASSERT_FALSE(id.empty()) << t.Log();
        EXPECT_TRUE(has_icon(id));
        ASSERT_TRUE(Xdo({"windowactivate", "--sync", id, "sleep", "0.3", "key", w.close}));
        EXPECT_TRUE(tk::WaitFor([&] { return !Shown(w.title); }, 5s));
    }
    SaveScreen("secondary_windows_closed");
    ::kill(t.Pid(), SIGTERM);
    EXPECT_EQ(t.Wait(15s), 0) << t.Log();
}

const bool kDesktop =
    UseDesktop({.windowManager = true, .programs = {"kamailio", "sipp", "xprop"}});

}  // namespace
