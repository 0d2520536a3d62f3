// telvaro as a user runs it: under Xvfb, on its own D-Bus session with an unlocked keyring, with
// kamailio and sipp as registrars on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QColor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QScreen>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "telvaro/prefs/NPrefs.h"
#include "telvaro/testkit/smtp_sink.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/testkit_sip.h"
#include "telvaro/ui/app/desktop.h"

namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using namespace telvaro::app::testing;

// Pixels of the status line whose colour passes `ink`. With no window manager the window stands
// at the screen's origin; its title bar is dark.
int StatusInk(const std::function<bool(QColor)>& ink) {
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    if (shot.pixelColor(127, 6).lightness() > 90) return -1;
    int n = 0;
    for (int y = 44; y < 62; ++y)
        for (int x = 22; x < 232; ++x) n += ink(shot.pixelColor(x, y)) ? 1 : 0;
    return n;
}

bool Dark(QColor p) {
    return p.red() < 80 && p.green() < 80 && p.blue() < 80;
}

bool Red(QColor p) {
    return p.red() > 190 && p.green() < 90 && p.blue() < 90;
}

class App : public ::testing::Test {
  protected:
    void SetUp() override {
        WritePrefs({});
        fs::remove(Home() / "state" / "Telvaro" / "Telvaro.crash.log");
    }
};

TEST_F(App, WithoutADisplayItSaysSoAndFails) {
    tk::Process::Options options;
    options.logFile = Home() / "nodisplay.log";
    options.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    tk::Process p({Program()}, options);
    EXPECT_EQ(p.wait(10s), 1);
    const std::string out = tk::ReadFile(options.logFile);
    EXPECT_NE(out.find("no display"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST_F(App, WithoutAnAccountTheStatusIsRedAndSigtermQuits) {
    Telvaro t("noaccount");
    ASSERT_TRUE(t.WaitLog("Telvaro started")) << t.Log();
    EXPECT_TRUE(tk::WaitFor([] { return StatusInk(Red) > 20; }, 5s));
    SaveScreen("no_account");
    // Started and idle, with the preferences open: the web engine waits for the first page.
    const std::string maps = tk::ReadFile("/proc/" + std::to_string(t.Pid()) + "/maps");
    EXPECT_NE(maps.find("libQt6Widgets"), std::string::npos);
    EXPECT_EQ(maps.find("libQt6WebEngine"), std::string::npos);
    ::kill(t.Pid(), SIGTERM);
    EXPECT_EQ(t.Wait(10s), 0) << t.Log();
    EXPECT_NE(t.Log().find("has been terminated"), std::string::npos) << t.Log();
}

TEST_F(App, RegistersAtKamailioAndQuitsOnTheAnswer) {
    tk::Kamailio kamailio(tk::FreeUdpPort());
    ASSERT_TRUE(kamailio.ready()) << kamailio.log();
    const std::string server = "127.0.0.1:" + std::to_string(kamailio.port());
    ASSERT_EQ(keychain_set_password(server.c_str(), "alice", "secret"), 1);
    WritePrefs({Account(server, "alice")});
    Telvaro t("kamailio");
    ASSERT_TRUE(t.WaitLog("registered")) << t.Log() << kamailio.log();
    EXPECT_EQ(t.Log().find("registration failed"), std::string::npos) << t.Log();
    // Registered: the status is written in black.
    EXPECT_TRUE(tk::WaitFor([] { return StatusInk(Red) == 0 && StatusInk(Dark) > 20; }, 5s));
    SaveScreen("registered");
    const auto asked = Clock::now();
    ::kill(t.Pid(), SIGTERM);
    ASSERT_EQ(t.Wait(10s), 0) << t.Log();
    // The answer to the unregistration ended the wait long before its 5 s cap.
    EXPECT_LT(Clock::now() - asked, 4s);
    EXPECT_NE(t.Log().find("unregistered"), std::string::npos) << t.Log();
}

TEST_F(App, QuitUnregistersWithExpiresZero) {
    tk::Sipp registrar(tk::SipFixture("registrar.xml").string(), "", {}, 60);
    const std::string server = "127.0.0.1:" + std::to_string(registrar.port());
    ASSERT_EQ(keychain_set_password(server.c_str(), "alice", "secret"), 1);
    WritePrefs({Account(server, "alice")});
    Telvaro t("expires");
    ASSERT_TRUE(t.WaitLog("registered")) << t.Log() << registrar.log();
    const auto asked = Clock::now();
    ::kill(t.Pid(), SIGINT);
    ASSERT_EQ(t.Wait(10s), 0) << t.Log();
    EXPECT_LT(Clock::now() - asked, 4s);
    const std::string sip = registrar.messages();
    EXPECT_NE(sip.find("Expires: 0"), std::string::npos) << sip;
}

// Two accounts, one registrar silent once registered: the first answer does not end the wait,
// the 5 s cap does.
TEST_F(App, ASilentRegistrarHoldsTheQuitAtMostFiveSeconds) {
    tk::Kamailio kamailio(tk::FreeUdpPort());
    ASSERT_TRUE(kamailio.ready()) << kamailio.log();
    tk::Sipp silent(std::string(TELVARO_APP_TEST_SIP_DIR) + "/registrar_silent.xml", "", {}, 60);
    const std::string a = "127.0.0.1:" + std::to_string(kamailio.port());
    const std::string b = "127.0.0.1:" + std::to_string(silent.port());
    ASSERT_EQ(keychain_set_password(a.c_str(), "alice", "secret"), 1);
    ASSERT_EQ(keychain_set_password(b.c_str(), "bob", "secret"), 1);
    WritePrefs({Account(a, "alice"), Account(b, "bob")});
    Telvaro t("silent");
    ASSERT_TRUE(tk::WaitFor(
        [&] {
            const std::string log = t.Log();
            const size_t first = log.find("registered");
            return first != std::string::npos &&
                   log.find("registered", first + 1) != std::string::npos;
        },
        20s))
        << t.Log();
    const auto asked = Clock::now();
    ::kill(t.Pid(), SIGHUP);
    ASSERT_EQ(t.Wait(15s), 0) << t.Log();
    const auto took = Clock::now() - asked;
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 8s);
}

TEST_F(App, ASecondStartRaisesTheFirstAndEnds) {
    Telvaro first("first");
    ASSERT_TRUE(first.WaitLog("Telvaro started")) << first.Log();
    Telvaro second("second");
    EXPECT_EQ(second.Wait(15s), 0) << second.Log();
    EXPECT_TRUE(first.WaitLog("a second start asked for the window", 5s)) << first.Log();
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(second.Log().find("Telvaro started"), std::string::npos) << second.Log();
    ::kill(first.Pid(), SIGTERM);
    EXPECT_EQ(first.Wait(10s), 0);
}

std::string Sqlite(const fs::path& db, const std::string& sql) {
    const fs::path log = Home() / "sqlite.log";
    tk::RunCommand({"sqlite3", "-batch", db.string(), sql}, 10s, log);
    return tk::ReadFile(log);
}

// A contact added from the history and one typed into the address book's drawer, and an entry
// removed from the history: all of it is in the files after SIGTERM, with the other keys kept.
TEST_F(App, SigtermKeepsContactsJustAddedAndTheHistory) {
    auto entry = [](const char* name, const char* number) {
        return QJsonObject{{"Name", name},
                           {"Date", "1 Dec 2026 10:00:00"},
                           {"Duration", ""},
                           {"HardNum", number},
                           {"Server", "pbx.example"}};
    };
    const fs::path file = Home() / "config" / "Dravik" / "Telvaro.json";
    QJsonObject all =
        QJsonDocument::fromJson(QByteArray::fromStdString(tk::ReadFile(file))).object();
    all["Calls"] = QJsonObject{{"Dialled", QJsonArray{entry("", "700"), entry("Bob", "800")}},
                               {"Keep", "yes"},
                               {"CurrTab", 0}};
    std::ofstream(file) << QJsonDocument(all).toJson().toStdString();
    const fs::path db = Home() / "data" / "Dravik" / "AddrBook";
    fs::remove(db);

    Telvaro t("contacts");
    ASSERT_TRUE(t.WaitLog("Telvaro started")) << t.Log();
    // The main window stands at the origin: its history button.
    ASSERT_TRUE(Xdo({"mousemove", "57", "258", "click", "1"}));
    const std::string calls = WindowNamed("Last Calls");
    ASSERT_FALSE(calls.empty()) << t.Log();
    // The second row and every row below it go; the first is added to the address book.
    ASSERT_TRUE(Xdo({"mousemove", "--window", calls, "100", "94", "click", "3"}));
    ASSERT_TRUE(Xdo({"sleep", "0.5", "key", "Down", "Down", "Return"}));
    ASSERT_TRUE(Xdo({"mousemove", "--window", calls, "100", "72", "click", "3"}));
    ASSERT_TRUE(Xdo({"sleep", "0.5", "key", "Down", "Down", "Down", "Return"}));
    const std::string book = WindowNamed("Address Book");
    ASSERT_FALSE(book.empty()) << t.Log();
    // A new contact: the toolbar's Add opens the drawer on its name.
    ASSERT_TRUE(Xdo({"sleep", "0.5", "mousemove", "--window", book, "82", "22", "click", "1"}));
    ASSERT_TRUE(Xdo({"sleep", "0.5", "type", "--delay", "30", "Zoe"}));
    ASSERT_TRUE(Xdo({"key", "Tab", "type", "--delay", "30", "777"}));
    ASSERT_TRUE(Xdo({"sleep", "0.3"}));
    SaveScreen("contacts");

    ::kill(t.Pid(), SIGTERM);
    ASSERT_EQ(t.Wait(10s), 0) << t.Log();
    EXPECT_EQ(Sqlite(db, "select Name || '|' || Tel || '|' || Forname from ADDRBOOK order by ID;"),
              "|700|pbx.example\nZoe|777|\n");
    const QJsonObject saved =
        QJsonDocument::fromJson(QByteArray::fromStdString(tk::ReadFile(file))).object();
    const QJsonObject history = saved["Calls"].toObject();
    EXPECT_EQ(history["Keep"].toString(), "yes");
    ASSERT_EQ(history["Dialled"].toArray().size(), 1);
    EXPECT_EQ(history["Dialled"].toArray()[0].toObject()["HardNum"].toString(), "700");
    EXPECT_TRUE(saved.contains("Prefs"));
}

// Numbers from the desktop reach the running instance, which dials them: `telvaro --dial 123`,
// a sip: link, and the bus's Dial; text that is not a number is refused on the bus.
TEST_F(App, DialsWhatTheDesktopHandsIn) {
    tk::Kamailio kamailio(tk::FreeUdpPort());
    ASSERT_TRUE(kamailio.ready()) << kamailio.log();
    const std::string server = "127.0.0.1:" + std::to_string(kamailio.port());
    tk::Sipp callee(tk::SipFixture("callee_dtmf.xml").string(), "", {"-m", "3"}, 90);
    {
        // "123" at the proxy is the callee.
        tk::Sipp reg(tk::SipFixture("register_peer.xml").string(), server,
                     {"-s", "123", "-au", "123", "-ap", "secret", "-key", "peer_port",
                      std::to_string(callee.port())});
        ASSERT_EQ(reg.wait(10s), 0) << reg.log();
    }
    ASSERT_EQ(keychain_set_password(server.c_str(), "alice", "secret"), 1);
    WritePrefs({Account(server, "alice")});
    // A first start with a number dials it once the account is registered.
    Telvaro t("dial", {}, {"--dial", "123"});
    ASSERT_TRUE(t.WaitLog("registered")) << t.Log() << kamailio.log();
    const std::string invite = "INVITE sip:123@";
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), invite) == 1; }, 10s))
        << t.Log() << callee.messages();
    // The ACK of each call's own INVITE (a hold's re-INVITE has its own CSeq).
    const std::string connected = "CSeq: 1 ACK";
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), connected) == 1; }, 10s));
    SaveScreen("dialled");

    Telvaro dial("dial_arg", {}, {"--dial", "123"});
    EXPECT_EQ(dial.Wait(15s), 0) << dial.Log();
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), invite) == 2; }, 10s))
        << t.Log() << callee.messages();
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), connected) == 2; }, 10s));

    Telvaro link("dial_link", {}, {"sip:123@" + server});
    EXPECT_EQ(link.Wait(15s), 0) << link.Log();
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), invite) == 3; }, 10s))
        << t.Log() << callee.messages();
    // Each call goes on a line of its own; the one talking before is put on hold as the next
    // connects, since the sound serves one call.
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), connected) == 3; }, 10s));
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), "a=sendonly") == 2; }, 10s))
        << callee.messages();
    EXPECT_EQ(Count(callee.messages(), "BYE sip:"), 0);

    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    const QString hostile[] = {"123\r\nX-Evil: 1",
                               "$(reboot)",
                               "%s%s%n",
                               QString(5000, u'1'),
                               "sip:a b@c",
                               "",
                               QString::fromUtf8("\u202e123")};
    for (const QString& text : hostile) {
        QDBusMessage call = QDBusMessage::createMethodCall("org.dravik.Telvaro", "/Phone",
                                                           "org.dravik.Telvaro.Phone", "Dial");
        call << text;
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage) << text.left(20).toStdString();
        EXPECT_EQ(reply.errorName(), "org.freedesktop.DBus.Error.InvalidArgs");
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Count(callee.messages(), invite), 3) << callee.messages();
    EXPECT_EQ(t.Log().find("X-Evil"), std::string::npos);
    EXPECT_TRUE(t.Running());

    // Quitting hangs every call up.
    ::kill(t.Pid(), SIGTERM);
    EXPECT_EQ(t.Wait(15s), 0) << t.Log();
    EXPECT_EQ(callee.wait(15s), 0) << callee.log() << callee.messages();
}

// A crash as a user meets it: the process ends by the signal, the log gains one report, the
// reporter it starts shows the crash window (without the bus name), and Send mails the report to
// aiosmtpd on loopback.
TEST_F(App, ACrashIsReportedInItsWindowAndMailed) {
    const fs::path mails = Home() / "mails";
    fs::remove_all(mails);
    const int smtp = tk::FreeTcpPort();
    tk::SmtpSink sink(smtp, mails, Home() / "sink.log");
    ASSERT_TRUE(sink.ready()) << sink.log();
    const fs::path log = Home() / "state" / "Telvaro" / "Telvaro.crash.log";
    fs::create_directories(log.parent_path());
    // Five earlier reports of 80 KB: the start keeps the three newest within 256 KB.
    std::string earlier;
    for (int i = 0; i < 5; ++i)
        earlier += "\n**********\n\nearlier report " + std::to_string(i) +
                   "\nBinary Images Description:\n" + std::string(80 * 1024, 'm') + "\n";
    std::ofstream(log) << earlier;

    Telvaro t("crash", {{"TELVARO_SMTP_HOST", "127.0.0.1"},
                        {"TELVARO_SMTP_PORT", std::to_string(smtp)},
                        {"TELVARO_SUPPORT_MAILBOX", "support@telvaro.test"},
                        {"EMAIL", "pat@example.org"}});
    ASSERT_TRUE(t.WaitLog("Telvaro started")) << t.Log();
    ::kill(t.Pid(), SIGSEGV);
    EXPECT_EQ(t.Wait(10s), 128 + SIGSEGV) << t.Log();
    const std::string report = tk::ReadFile(log);
    EXPECT_EQ(Count(report, "**********"), 4);
    EXPECT_EQ(report.find("earlier report 1\n"), std::string::npos);
    EXPECT_EQ(report.rfind("**********\n\nearlier report 2\n", 0), 0u);
    const std::string newest = report.substr(report.rfind("\n**********\n") + 1);
    EXPECT_NE(newest.find("SIGSEGV (11)"), std::string::npos) << newest;
    EXPECT_NE(newest.find("/telvaro\n"), std::string::npos) << "no maps in the report";

    // The reporter: its window, and no bus name taken.
    ASSERT_TRUE(t.WaitLog("the crash report window is open (process ", 20s)) << t.Log();
    const std::string said = t.Log();
    const pid_t reporter =
        std::atoi(said.c_str() + said.find("(process ") + std::strlen("(process "));
    ASSERT_GT(reporter, 0);
    const std::string window = WindowNamed("Telvaro Crash Report");
    ASSERT_FALSE(window.empty()) << t.Log();
    EXPECT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(
        QStringLiteral("org.dravik.Telvaro")));
    // Typed as a user types: the comment, then Tab to the address (pre-filled from $EMAIL), Tab
    // past "Don't Send" to Send, and Space.
    Xdo({"windowfocus", "--sync", window});
    Xdo({"type", "--delay", "20", "It crashed on hold."});
    SaveScreen("crash_window");
    Xdo({"key", "--delay", "50", "Tab", "Tab", "Tab", "space"});
    const fs::path mail = mails / "mail-1.json";
    ASSERT_TRUE(tk::WaitFor([&] { return fs::exists(mail); }, 20s)) << t.Log();
    const QJsonObject sent =
        QJsonDocument::fromJson(QByteArray::fromStdString(tk::ReadFile(mail))).object();
    EXPECT_EQ(sent["mail_from"].toString(), "pat@example.org");
    const QJsonArray parts = sent["parts"].toArray();
    ASSERT_EQ(parts.size(), 2) << tk::ReadFile(mail);
    EXPECT_TRUE(parts[0].toObject()["text"].toString().startsWith("It crashed on hold.\n"))
        << tk::ReadFile(mail);
    // The whole newest report, its maps to the last line, and nothing older.
    const std::string attached = parts[1].toObject()["text"].toString().toStdString();
    EXPECT_EQ(attached.substr(0, newest.size()), newest);
    EXPECT_EQ(attached.find_first_not_of("\n", newest.size()), std::string::npos)
        << attached.substr(newest.size());
    // Sent: the window closes and the reporter ends.
    EXPECT_TRUE(tk::WaitFor(
        [&] {
            return !Xdo({"search", "--onlyvisible", "--name", "^Telvaro Crash Report$"});
        },
        10s));
    EXPECT_TRUE(tk::WaitFor(
        [&] {
            const std::string stat = tk::ReadFile("/proc/" + std::to_string(reporter) + "/stat");
            return stat.empty() || stat.find(") Z ") != std::string::npos;
        },
        10s));
    ::kill(reporter, SIGKILL);
}

// The main window's menu (a right click) opens the support window and the update check; a build
// without an update key says at once that it does not look for updates.
TEST_F(App, TheMenuOpensTheSupportWindowAndTheUpdateCheck) {
    Telvaro t("menu");
    ASSERT_TRUE(t.WaitLog("Telvaro started")) << t.Log();
    // The shown windows of the program (a menu is one).
    const auto count = [&] {
        std::string out;
        Xdo({"search", "--onlyvisible", "--pid", std::to_string(t.Pid())}, &out);
        std::istringstream lines(out);
        int n = 0;
        for (std::string line; std::getline(lines, line);)
            n += !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
        return n;
    };
    const std::string main = WindowNamed("Telvaro");
    ASSERT_FALSE(main.empty());
    // From the menu's end: Quit, then Ask for Support, then Check for Updates.
    const auto choose = [&](int ups) {
        const auto before = count();
        Xdo({"mousemove", "--window", main, "40", "40", "click", "3"});
        ASSERT_TRUE(tk::WaitFor([&] { return count() > before; }, 10s)) << "no menu";
        for (int i = 0; i < ups; ++i) Xdo({"key", "Up"});
        Xdo({"key", "Return"});
    };
    choose(2);
    EXPECT_FALSE(WindowNamed("Ask Telvaro for Support").empty()) << t.Log();
    SaveScreen("support_window");
    choose(3);
    EXPECT_FALSE(WindowNamed("Software Update").empty()) << t.Log();
    EXPECT_TRUE(t.WaitLog("cannot verify updates", 10s)) << t.Log();
    SaveScreen("update_check");
    ::kill(t.Pid(), SIGTERM);
    EXPECT_EQ(t.Wait(10s), 0) << t.Log();
}

TEST_F(App, TheCrashReporterWithoutAReportShowsNothing) {
    tk::Process::Options options;
    options.logFile = Home() / "noreport.log";
    options.env = {{"QT_QPA_PLATFORM", "xcb"}};
    tk::Process p({Program(), "--crash-report"}, options);
    EXPECT_EQ(p.wait(20s), 0);
    EXPECT_NE(tk::ReadFile(options.logFile).find("no crash report to send"), std::string::npos)
        << tk::ReadFile(options.logFile);
}

// The UDP port a process listens on for SIP (its socket bound to any address).
int SipPortOf(pid_t pid) {
    std::set<std::string> inodes;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
        const std::string link = fs::read_symlink(fd.path(), ec).string();
        if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    std::istringstream table(tk::ReadFile("/proc/" + std::to_string(pid) + "/net/udp"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (inodes.count(inode) && local.rfind("00000000:", 0) == 0)
            return std::stoi(local.substr(9), nullptr, 16);
    }
    return 0;
}

long RssKb(pid_t pid) {
    std::istringstream status(tk::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// What a user's click on the title bar's close button sends: WM_DELETE_WINDOW.
void AskToClose(const std::string& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    xcb_connection_t* c = x11->connection();
    const auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(r);
        return a;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(std::stoul(window));
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

// The ids of the program's X windows (also unmapped ones) whose title matches `title`.
std::vector<std::string> WindowsOf(pid_t pid, const std::string& title, bool visible) {
    std::string out;
    std::vector<std::string> args = {"search", "--all", "--pid", std::to_string(pid),
                                     "--name", title};
    if (visible) args.insert(args.begin() + 1, "--onlyvisible");
    Xdo(args, &out);
    std::vector<std::string> ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            ids.push_back(line);
    return ids;
}

// Sends the MESSAGEs of `jobs` ("source\tuser\ttext" lines) one after another; their answers.
std::vector<int> SendMessages(int port, const std::string& jobs, const std::string& name) {
    const fs::path in = Home() / (name + ".jobs"), out = Home() / (name + ".codes");
    fs::remove(out);
    std::ofstream(in) << jobs;
    tk::RunCommand({"/usr/bin/python3", TELVARO_SOURCE_DIR "/ui/app/tests/chat_sender.py",
                    std::to_string(port), in.string(), out.string()},
                   240s, Home() / (name + ".log"));
    std::vector<int> codes;
    std::istringstream lines(tk::ReadFile(out));
    for (std::string line; std::getline(lines, line);) codes.push_back(std::atoi(line.c_str()));
    return codes;
}

// 500 strangers write from 50 addresses: no more chat windows open than the cap, the rest are
// refused with 486 (logged once); a contact still gets through; closed windows are destroyed and
// their memory comes back. A name and a text with bidirectional controls show without them.
TEST_F(App, AFloodOfStrangersOpensAtMostTheCapOfChats) {
    const fs::path db = Home() / "data" / "Dravik" / "AddrBook";
    fs::remove(db);
    fs::create_directories(db.parent_path());
    Sqlite(db,
           "CREATE TABLE ADDRBOOK (ID INTEGER PRIMARY KEY, Name, Forname, Tel, Picture);"
           "insert into ADDRBOOK values(NULL, 'Ann', '', 'ann', NULL);");
    tk::Kamailio kamailio(tk::FreeUdpPort());
    ASSERT_TRUE(kamailio.ready()) << kamailio.log();
    const std::string server = "127.0.0.1:" + std::to_string(kamailio.port());
    ASSERT_EQ(keychain_set_password(server.c_str(), "alice", "secret"), 1);
    WritePrefs({Account(server, "alice")});
    // Freed memory goes back to use at once, so that what a closed chat held shows.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    Telvaro t("flood",
              {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0"}});
    ASSERT_TRUE(t.WaitLog("registered")) << t.Log();
    int port = 0;
    ASSERT_TRUE(tk::WaitFor([&] { return (port = SipPortOf(t.Pid())) > 0; }, 10s));

    // One stranger first, with a name and a text that would read backwards.
    std::vector<int> codes = SendMessages(port,
                                          "127.0.0.2\teve\xe2\x80\xaegnp.exe\t"
                                          "a\xe2\x80\x8b"
                                          "b\xe2\x81\xa6"
                                          "c\n",
                                          "hostile");
    ASSERT_EQ(codes, std::vector<int>{200}) << t.Log();
    const std::vector<std::string> eve = WindowsOf(t.Pid(), "^evegnp\\.exe$", true);
    ASSERT_EQ(eve.size(), 1u) << t.Log();
    std::this_thread::sleep_for(500ms);
    const long start = RssKb(t.Pid());

    // Each stranger from one of 50 addresses: the cap, not the rate per address, stops them.
    const auto flood = [&](int first, const std::string& name) {
        std::string jobs;
        for (int i = 0; i < 500; ++i)
            jobs += "127.0.1." + std::to_string(10 + i % 50) + "\tstranger" +
                    std::to_string(first + i) + "\t" + std::string(200, 'x') + "\n";
        return SendMessages(port, jobs, name);
    };
    codes = flood(0, "flood");
    ASSERT_EQ(codes.size(), 500u) << t.Log();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 19) << t.Log();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 486), 481);
    const std::vector<std::string> strangers = WindowsOf(t.Pid(), "^stranger[0-9]+$", true);
    EXPECT_EQ(strangers.size(), 19u);
    const long peak = RssKb(t.Pid());
    SaveScreen("chat_flood");

    // The cap is reached and every address has used its share: a contact still gets through.
    codes = SendMessages(port, "127.0.1.10\tann\thello\n127.0.1.10\tstranger999\thi\n", "ann");
    EXPECT_EQ(codes, (std::vector<int>{200, 486}));
    EXPECT_EQ(WindowsOf(t.Pid(), "^ann$", true).size(), 1u) << t.Log();
    const std::string log = t.Log();
    EXPECT_EQ(Count(log, "conversations are open"), 1) << log;

    for (const std::string& w : strangers) AskToClose(w);
    EXPECT_TRUE(
        tk::WaitFor([&] { return WindowsOf(t.Pid(), "^stranger[0-9]+$", false).empty(); }, 20s))
        << "closed chat windows are destroyed, not hidden";
    EXPECT_EQ(WindowsOf(t.Pid(), "^evegnp\\.exe$", true).size(), 1u);

    // Their slots take new strangers, twice, in the memory the closed chats gave back.
    codes = flood(1000, "flood2");
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 18) << "eve and ann hold two";
    EXPECT_EQ(WindowsOf(t.Pid(), "^stranger[0-9]+$", true).size(), 18u);
    const long again = RssKb(t.Pid());
    for (const std::string& w : WindowsOf(t.Pid(), "^stranger[0-9]+$", true)) AskToClose(w);
    EXPECT_TRUE(
        tk::WaitFor([&] { return WindowsOf(t.Pid(), "^stranger[0-9]+$", false).empty(); }, 20s));
    codes = flood(2000, "flood3");
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 18);
    const long third = RssKb(t.Pid());
    std::cout << "resident KB: start " << start << ", with the chats " << peak
              << ", after closing them and as many again " << again << ", third " << third << "\n";
    // The first rounds warm the allocator's and Qt's caches; a chat kept after its window closed
    // would add as much again each round.
    EXPECT_LT(third - again, (peak - start) / 4);
    ::kill(t.Pid(), SIGTERM);
    EXPECT_EQ(t.Wait(15s), 0) << t.Log();
}

// Keys typed into the window and the mouse on its picture, as xdotool gives them to the X
// server: letters and "+" go to the number, digits and Backspace through their keypad buttons,
// Return calls, Escape hangs up; the window moves by its picture but not above the screen.
TEST_F(App, TypedKeysDialAndTheWindowIsDraggedByItsPicture) {
    tk::Kamailio kamailio(tk::FreeUdpPort());
    ASSERT_TRUE(kamailio.ready()) << kamailio.log();
    const std::string server = "127.0.0.1:" + std::to_string(kamailio.port());
    tk::Sipp callee(tk::SipFixture("callee_dtmf.xml").string(), "", {"-m", "1"}, 90);
    {
        tk::Sipp reg(tk::SipFixture("register_peer.xml").string(), server,
                     {"-s", "q+12", "-au", "q+12", "-ap", "secret", "-key", "peer_port",
                      std::to_string(callee.port())});
        ASSERT_EQ(reg.wait(10s), 0) << reg.log();
    }
    ASSERT_EQ(keychain_set_password(server.c_str(), "alice", "secret"), 1);
    WritePrefs({Account(server, "alice")});
    Telvaro t("typed");
    ASSERT_TRUE(t.WaitLog("registered")) << t.Log() << kamailio.log();
    const std::string wnd = WindowNamed("Telvaro");
    ASSERT_FALSE(wnd.empty()) << t.Log();
    ASSERT_TRUE(Xdo({"windowfocus", wnd, "sleep", "0.3"}));
    ASSERT_TRUE(Xdo({"type", "--delay", "60", "q+19"}));
    ASSERT_TRUE(Xdo({"key", "--delay", "60", "BackSpace", "2", "Return"}));
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), "ACK sip:") == 1; }, 10s))
        << t.Log() << callee.messages();
    EXPECT_EQ(Count(callee.messages(), "INVITE sip:q+12@"), 1) << callee.messages();
    SaveScreen("typed");
    ASSERT_TRUE(Xdo({"key", "Escape"}));
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), "BYE sip:") == 1; }, 10s))
        << callee.messages();
    EXPECT_EQ(callee.wait(15s), 0) << callee.log() << callee.messages();

    // Without a window manager the window stands at the origin; the dialled number's field is
    // on its picture.
    auto position = [&] {
        std::string out;
        Xdo({"getwindowgeometry", wnd}, &out);
        const size_t at = out.find("Position: ");
        return at == std::string::npos ? std::string()
                                       : out.substr(at + 10, out.find(' ', at + 10) - at - 10);
    };
    ASSERT_EQ(position(), "0,0");
    ASSERT_TRUE(Xdo({"mousemove", "127", "100", "mousedown", "1", "mousemove", "227", "180",
                     "mousemove", "427", "400", "mouseup", "1"}));
    EXPECT_TRUE(tk::WaitFor([&] { return position() == "300,300"; }, 5s)) << position();
    ASSERT_TRUE(Xdo({"mousemove", "427", "400", "mousedown", "1", "mousemove", "400", "200",
                     "mousemove", "380", "20", "mouseup", "1"}));
    EXPECT_TRUE(tk::WaitFor([&] { return position() == "253,0"; }, 5s)) << position();
    SaveScreen("dragged");

    ::kill(t.Pid(), SIGTERM);
    EXPECT_EQ(t.Wait(15s), 0) << t.Log();
}

const bool kDesktop = UseDesktop({.programs = {"kamailio", "sipp", "sqlite3"}});

}  // namespace
