// telvaro as a user runs it: under Xvfb, on its own D-Bus session with an unlocked keyring, with
// kamailio and sipp as registrars on loopback. main() builds that world around the tests.
#include <gtest/gtest.h>
#include <signal.h>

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
#include <sstream>
#include <thread>

#include "telvaro/prefs/NPrefs.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/testkit_sip.h"

namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

fs::path Home() {
    return std::getenv("TELVARO_TEST_HOME");
}

std::string Program() {
    return (fs::path(TELVARO_BINARY_DIR) / "bin" / "telvaro").string();
}

void WritePrefs(const QJsonArray& accounts) {
    QJsonObject prefs{{"SIPs", accounts}, {"RTPPort", QString::number(tk::FreeRtpPortPair())}};
    const fs::path file = Home() / "config" / "Dravik" / "Telvaro.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << QJsonDocument(QJsonObject{{"Prefs", prefs}}).toJson().toStdString();
}

QJsonObject Account(const std::string& server, const char* user) {
    return {{"Route", QString::fromStdString(server)}, {"UserId", user}, {"Enabled", "Y"}};
}

// One run of telvaro, its output in a log of its own.
class Telvaro {
  public:
    explicit Telvaro(const std::string& name, std::map<std::string, std::string> env = {},
                     const std::vector<std::string>& args = {})
        : log_(Home() / (name + ".log")) {
        fs::remove(log_);
        tk::Process::Options options;
        options.logFile = log_;
        options.env = std::move(env);
        options.env.emplace("QT_QPA_PLATFORM", "xcb");
        std::vector<std::string> argv{Program()};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = std::make_unique<tk::Process>(argv, options);
    }
    std::string Log() const { return tk::ReadFile(log_); }
    bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        return tk::WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout);
    }
    pid_t Pid() const { return proc_->pid(); }
    int Wait(std::chrono::milliseconds timeout) { return proc_->wait(timeout); }
    bool Running() { return proc_->running(); }

  private:
    fs::path log_;
    std::unique_ptr<tk::Process> proc_;
};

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

// Kept with the build's test output for a look at what the test saw.
void SaveScreen(const char* name) {
    const fs::path dir = fs::path(TELVARO_BINARY_DIR) / "Testing";
    fs::create_directories(dir);
    QGuiApplication::primaryScreen()->grabWindow(0).save(
        QString::fromStdString((dir / (std::string("ui_app_") + name + ".png")).string()));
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

// xdotool on the test's display; true when it succeeded. Its output, if asked for.
bool Xdo(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path log = Home() / "xdotool.log";
    // The log is appended to: only this run's answer may be read.
    fs::remove(log);
    const bool ok = tk::RunCommand(argv, 10s, log) == 0;
    if (out) *out = tk::ReadFile(log);
    return ok;
}

// The id of the shown window titled `title`, empty when none shows within 10 s.
std::string WindowNamed(const std::string& title) {
    std::string id;
    tk::WaitFor(
        [&] {
            return Xdo({"search", "--onlyvisible", "--name", "^" + title + "$"}, &id);
        },
        10s);
    return id.substr(0, id.find('\n'));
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

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Numbers from the desktop reach the running instance, which dials them: `telvaro --dial 123`,
// a sip: link, and the bus's Dial; text that is not a number is refused on the bus.
TEST_F(App, DialsWhatTheDesktopHandsIn) {
    tk::Kamailio kamailio(tk::FreeUdpPort());
    ASSERT_TRUE(kamailio.ready()) << kamailio.log();
    const std::string server = "127.0.0.1:" + std::to_string(kamailio.port());
    tk::Sipp callee(std::string(TELVARO_SOURCE_DIR) + "/ui/main/tests/sip/callee_dtmf.xml", "",
                    {"-m", "3"}, 90);
    {
        // "123" at the proxy is the callee.
        tk::Sipp reg(std::string(TELVARO_SOURCE_DIR) + "/engine/tests/sip/register_peer.xml",
                     server,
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
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), "ACK sip:") == 1; }, 10s));
    SaveScreen("dialled");

    Telvaro dial("dial_arg", {}, {"--dial", "123"});
    EXPECT_EQ(dial.Wait(15s), 0) << dial.Log();
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), invite) == 2; }, 10s))
        << t.Log() << callee.messages();
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), "ACK sip:") == 2; }, 10s));

    Telvaro link("dial_link", {}, {"sip:123@" + server});
    EXPECT_EQ(link.Wait(15s), 0) << link.Log();
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), invite) == 3; }, 10s))
        << t.Log() << callee.messages();
    // Each call goes on a line of its own; the others talk on.
    EXPECT_TRUE(tk::WaitFor([&] { return Count(callee.messages(), "ACK sip:") == 3; }, 10s));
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
    fs::create_directories(mails);
    const int smtp = tk::FreeTcpPort();
    tk::Process::Options sink_options;
    sink_options.logFile = Home() / "sink.log";
    tk::Process sink({"/usr/bin/python3", TELVARO_SOURCE_DIR "/maintenance/tests/smtp_sink.py",
                      std::to_string(smtp), mails.string()},
                     sink_options);
    ASSERT_TRUE(tk::WaitFor([&] { return fs::exists(mails / "ready"); }, 20s))
        << tk::ReadFile(Home() / "sink.log");
    const fs::path log = Home() / "state" / "Telvaro" / "Telvaro.crash.log";
    fs::create_directories(log.parent_path());
    std::ofstream(log) << "\n**********\n\nan earlier report\nBinary Images Description:\n";

    Telvaro t("crash", {{"TELVARO_SMTP_HOST", "127.0.0.1"},
                        {"TELVARO_SMTP_PORT", std::to_string(smtp)},
                        {"TELVARO_SUPPORT_MAILBOX", "support@telvaro.test"},
                        {"EMAIL", "pat@example.org"}});
    ASSERT_TRUE(t.WaitLog("Telvaro started")) << t.Log();
    ::kill(t.Pid(), SIGSEGV);
    EXPECT_EQ(t.Wait(10s), 128 + SIGSEGV) << t.Log();
    const std::string report = tk::ReadFile(log);
    EXPECT_EQ(Count(report, "**********"), 2) << report;
    EXPECT_NE(report.find("SIGSEGV (11)"), std::string::npos) << report;
    EXPECT_NE(report.find("/telvaro\n"), std::string::npos) << "no maps in the report";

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
    const QString attached = parts[1].toObject()["text"].toString();
    EXPECT_TRUE(attached.startsWith("**********\n") && attached.contains("SIGSEGV (11)"))
        << attached.toStdString();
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

// Keys typed into the window and the mouse on its picture, as xdotool gives them to the X
// server: letters and "+" go to the number, digits and Backspace through their keypad buttons,
// Return calls, Escape hangs up; the window moves by its picture but not above the screen.
TEST_F(App, TypedKeysDialAndTheWindowIsDraggedByItsPicture) {
    tk::Kamailio kamailio(tk::FreeUdpPort());
    ASSERT_TRUE(kamailio.ready()) << kamailio.log();
    const std::string server = "127.0.0.1:" + std::to_string(kamailio.port());
    tk::Sipp callee(std::string(TELVARO_SOURCE_DIR) + "/ui/main/tests/sip/callee_dtmf.xml", "",
                    {"-m", "1"}, 90);
    {
        tk::Sipp reg(std::string(TELVARO_SOURCE_DIR) + "/engine/tests/sip/register_peer.xml",
                     server,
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

// The world of the tests: a home folder, a private session bus with an unlocked keyring, Xvfb.
constexpr const char* kUnlock =
    "printf %s telvaro-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
    "|| exit 97; exec \"$0\" \"$@\"";

int RunInside(int argc, char** argv) {
    tk::Process::Options xopt;
    xopt.logFile = Home() / "xvfb.log";
    tk::Process xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                     xopt);
    std::string display;
    if (!tk::WaitFor(
            [&] {
                // The number is a line of its own; a server that lost a display to another one
                // starting at the same time says so first.
                std::istringstream lines(tk::ReadFile(xopt.logFile));
                for (std::string line; std::getline(lines, line) && !lines.eof();)
                    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                        display = ":" + line;
                return !display.empty();
            },
            20s)) {
        std::cerr << "Xvfb did not start:\n" << tk::ReadFile(xopt.logFile);
        return 1;
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list", 12) == 0) {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    if (std::getenv("TELVARO_APP_TEST_INSIDE") != nullptr) return RunInside(argc, argv);

    for (const char* p : {"dbus-run-session", "gnome-keyring-daemon", "Xvfb", "kamailio", "sipp",
                          "xdotool", "sqlite3"})
        if (!tk::HaveProgram(p)) {
            std::cerr << p << " is needed\n";
            return 1;
        }
    tk::TempDir home("telvaro-app");
    for (const char* d : {"config", "data", "state", "run"}) fs::create_directories(home / d);
    fs::permissions(home / "run", fs::perms::owner_all);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::setenv("TELVARO_TEST_HOME", home.path().c_str(), 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {"dbus-run-session", "--", "sh", "-c", kUnlock, self};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    tk::Process::Options options;
    options.logFile = home / "session.log";
    options.env = {{"TELVARO_APP_TEST_INSIDE", "1"}};
    // libxkbcommon-x11 (under Qt's xcb) hands strndup a counted name without a NUL, which the
    // strict string check takes for an overflow; every other check stays on.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    for (size_t at; (at = asan.find("strict_string_checks=1")) != std::string::npos;)
        asan.replace(at, 22, "strict_string_checks=0");
    options.env["ASAN_OPTIONS"] = asan;
    int status;
    {
        tk::Process session(args, options);
        status = session.wait(270000ms);
    }
    std::cout << tk::ReadFile(home / "session.log");
    return status;
}
