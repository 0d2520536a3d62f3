/*
 * Runs the tests' own X desktop and drives the program under test from outside it. UseDesktop
 * stores the options and registers StartDesktop and StopDesktop as hooks around the test program.
 * The start checks that every needed tool exists, starts Xvfb on a randomly chosen display,
 * exports DISPLAY and the xcb platform, and, when asked, waits for openbox. The helpers below
 * write and read the preferences file under Home(), launch the program with its output in a log of
 * its own, and query windows through xdotool and xprop; each query is a short child process whose
 * answer is read back from a log file.
 */
#include "telvaro/ui/app/desktop.h"

#include <signal.h>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QPixmap>
#include <QScreen>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "telvaro/testkit/test_main.h"

namespace telvaro::app::testing {

namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Allocated once and never freed, so the options stay valid however late a hook reads them during
// exit.
DesktopOptions& Options() {
    static auto* options = new DesktopOptions;
    return *options;
}

// Xvfb on display `number`; it prints the number on a line of its own once it serves, after
// whatever it had to say about a display another server took first.
std::unique_ptr<tk::Process> StartXvfbOn(int number, const std::string& screen) {
    tk::Process::Options xopt;
    xopt.logFile = Home() / "xvfb.log";
    // The log is removed first so that a number printed by an earlier server is not mistaken for
    // this one's.
    fs::remove(xopt.logFile);
    // -displayfd 1 makes Xvfb write its display number to its standard output, and the wait below
    // looks for that line in the log.
    auto xvfb = std::make_unique<tk::Process>(
        std::vector<std::string>{"Xvfb", ":" + std::to_string(number), "-displayfd", "1", "-screen",
                                 "0", screen, "-nolisten", "tcp"},
        xopt);
    bool up = false;
    tk::WaitFor(
        [&] {
            std::istringstream lines(tk::ReadFile(xopt.logFile));
            // Only lines ending in a newline are compared. A last line still being written hits
            // end of file and is skipped, so a half-written "2" of "2345" is never taken for a
            // match.
            for (std::string line; std::getline(lines, line) && !lines.eof();)
                up |= line == std::to_string(number);
            // The wait ends early when the server has exited, for example because the display was
            // taken.
            return up || !xvfb->running();
        },
        20s);
    // The server must still be running after reporting; otherwise null is returned and the caller
    // tries another number.
    if (up && xvfb->running()) return xvfb;
    std::cerr << "Xvfb did not start on :" << number << ":\n" << tk::ReadFile(xopt.logFile);
    return nullptr;
}

// Xvfb on a display number of its own, away from the low ones that every server choosing by
// itself tries first; another number when that one is taken.
std::unique_ptr<tk::Process> StartXvfb(const std::string& screen, std::string& display) {
    // Seeded from random_device so that test programs running side by side pick different numbers.
    std::mt19937 pick(std::random_device{}());
    // At most 5 tries, each on a number in 200..9999; when all fail, null is returned and
    // `display` is left unchanged.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int number = std::uniform_int_distribution<int>(200, 9999)(pick);
        if (std::unique_ptr<tk::Process> xvfb = StartXvfbOn(number, screen)) {
            display = ":" + std::to_string(number);
            return xvfb;
        }
    }
    return nullptr;
}

// The display and its window manager, stopped in that order's reverse.
std::unique_ptr<tk::Process> gXvfb, gWindowManager;

// Every tool (Xvfb, xdotool, openbox when asked, plus the caller's programs) is checked before
// anything starts, so a missing one fails without a stray server.
bool StartDesktop() {
    std::vector<std::string> needed = {"Xvfb", "xdotool"};
    if (Options().windowManager) needed.emplace_back("openbox");
    needed.insert(needed.end(), Options().programs.begin(), Options().programs.end());
    for (const std::string& p : needed)
        if (!tk::HaveProgram(p)) {
            std::cerr << p << " is needed\n";
            return false;
        }
    std::string display;
    gXvfb = StartXvfb(Options().screen, display);
    // A failed start stops here. Otherwise DISPLAY and QT_QPA_PLATFORM are exported to this
    // process, so the test's own Qt code and every child started afterwards use the new display.
    if (!gXvfb) return false;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (Options().windowManager) {
        tk::Process::Options wopt;
        wopt.logFile = Home() / "openbox.log";
        // --sm-disable keeps openbox from contacting a session manager.
        gWindowManager = std::make_unique<tk::Process>(
            std::vector<std::string>{"openbox", "--sm-disable"}, wopt);
        // Openbox makes windows of its own class once it manages the screen.
        if (!tk::WaitFor([] { return Xdo({"search", "--class", "openbox"}); }, 20s)) {
            std::cerr << "openbox did not start:\n" << tk::ReadFile(wopt.logFile);
            return false;
        }
    }
    return true;
}

// The window manager goes first, while the display it is a client of still exists.
void StopDesktop() {
    gWindowManager.reset();
    gXvfb.reset();
}

}  // namespace

// Takes effect only through the hooks: the desktop starts before the tests run and stops at the
// end.
bool UseDesktop(const DesktopOptions& options) {
    Options() = options;
    return tk::AddAppHooks({.before = StartDesktop, .end = StopDesktop});
}

// The directory named by TELVARO_TEST_HOME; logs and the preferences file live under it.
fs::path Home() {
    return std::getenv("TELVARO_TEST_HOME");
}

std::string Program() {
    return (fs::path(TELVARO_BINARY_DIR) / "bin" / "telvaro").string();
}

fs::path PrefsFile() {
    return Home() / "config" / "Dravik" / "Telvaro.json";
}

// Overwrites the whole file with {"Prefs": {...}}: the accounts go under "SIPs" and a free RTP
// port pair under "RTPPort" as a string. Every key of `more` is added after them, so it replaces
// either of those when it has the same name.
void WritePrefs(const QJsonArray& accounts, const QJsonObject& more) {
    QJsonObject prefs{{"SIPs", accounts}, {"RTPPort", QString::number(tk::FreeRtpPortPair())}};
    for (auto it = more.begin(); it != more.end(); ++it) prefs.insert(it.key(), it.value());
    fs::create_directories(PrefsFile().parent_path());
    std::ofstream(PrefsFile())
        << QJsonDocument(QJsonObject{{"Prefs", prefs}}).toJson().toStdString();
}

// One enabled account: "Route" holds the server, "UserId" the user, and "Y" is the value of the
// enabled flag.
QJsonObject Account(const std::string& server, const char* user) {
    return {{"Route", QString::fromStdString(server)}, {"UserId", user}, {"Enabled", "Y"}};
}

// The whole document, "Prefs" wrapper included; an empty object when the file is missing or is not
// valid JSON.
QJsonObject SavedPrefs() {
    return QJsonDocument::fromJson(QByteArray::fromStdString(tk::ReadFile(PrefsFile()))).object();
}

// Overlapping matches count, since each search restarts one past the last hit: Count("aaa", "aa")
// is 2. An empty `what` matches at every position, giving text.size() + 1.
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

Telvaro::Telvaro(const std::string& name, std::map<std::string, std::string> env,
                 const std::vector<std::string>& args)
    : log_(Home() / (name + ".log")) {
    // Removed so that Log() and WaitLog() see only this run's output.
    fs::remove(log_);
    tk::Process::Options options;
    options.logFile = log_;
    options.env = std::move(env);
    // emplace leaves in place a QT_QPA_PLATFORM the caller passed; otherwise the program uses xcb.
    options.env.emplace("QT_QPA_PLATFORM", "xcb");
    std::vector<std::string> argv{Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<tk::Process>(argv, options);
}

std::string Telvaro::Log() const {
    return tk::ReadFile(log_);
}

bool Telvaro::WaitLog(const std::string& text, std::chrono::milliseconds timeout) {
    // Rereads the whole log on each poll; true as soon as `text` appears anywhere in it, false at
    // the timeout.
    return tk::WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout);
}

// Asks the program to stop with SIGTERM and returns what Wait reports within 15 seconds.
int Telvaro::Quit() {
    ::kill(Pid(), SIGTERM);
    return Wait(15s);
}

bool Run(const std::vector<std::string>& argv, std::string* out) {
    const fs::path log = Home() / "command.log";
    // The log is appended to: only this run's answer may be read.
    fs::remove(log);
    // True only for exit status 0 within 10 seconds; `out` gets the output even when the command
    // failed.
    const bool ok = tk::RunCommand(argv, 10s, log) == 0;
    if (out) *out = tk::ReadFile(log);
    return ok;
}

bool Xdo(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, out);
}

std::string WindowNamed(const std::string& title, std::chrono::milliseconds timeout) {
    std::string id;
    tk::WaitFor(
        [&] {
            // The title is a regular expression anchored at both ends, so it must match the whole
            // window name, and any regex characters in it keep their meaning.
            return Xdo({"search", "--onlyvisible", "--name", "^" + title + "$"}, &id);
        },
        timeout);
    // xdotool lists one id per line, and only the first is kept. When nothing appears before the
    // timeout, the result is the first line of the last try's output.
    return id.substr(0, id.find('\n'));
}

bool Shown(const std::string& title) {
    // A single look with no waiting, using the same whole-name match as WindowNamed.
    return Xdo({"search", "--onlyvisible", "--name", "^" + title + "$"});
}

std::string ActiveWindow() {
    std::string id;
    Xdo({"getactivewindow"}, &id);
    return id.substr(0, id.find('\n'));
}

QRect Geometry(const std::string& window) {
    std::string out;
    // --shell prints KEY=value lines; a failed call gives an empty QRect.
    if (!Xdo({"getwindowgeometry", "--shell", window}, &out)) return {};
    auto value = [&](const char* key) {
        const size_t at = out.find(std::string(key) + "=");
        // A missing key reads as 0.
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + std::strlen(key) + 1);
    };
    return QRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
}

std::string Property(const std::string& window, const std::string& name) {
    std::string out;
    // The output is returned whatever the exit status, so an error message from xprop comes back
    // as text.
    Run({"xprop", "-id", window, name}, &out);
    return out;
}

QImage Screen() {
    // Window id 0 grabs the whole primary screen; a QGuiApplication must already exist.
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

void SaveScreen(const std::string& name) {
    // Saved in <build dir>/Testing as ui_app_<name>.png, replacing any file of the same name.
    const fs::path dir = fs::path(TELVARO_BINARY_DIR) / "Testing";
    fs::create_directories(dir);
    Screen().save(QString::fromStdString((dir / ("ui_app_" + name + ".png")).string()));
}

}  // namespace telvaro::app::testing
