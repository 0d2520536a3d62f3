#include "telvaro/ui/app/desktop.h"

#include <signal.h>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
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

constexpr const char* kUnlock =
    "printf %s telvaro-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
    "|| exit 97; exec \"$0\" \"$@\"";

// Xvfb on display `number`; it prints the number on a line of its own once it serves, after
// whatever it had to say about a display another server took first.
std::unique_ptr<tk::Process> StartXvfbOn(int number, const std::string& screen) {
    tk::Process::Options xopt;
    xopt.logFile = Home() / "xvfb.log";
    fs::remove(xopt.logFile);
    auto xvfb = std::make_unique<tk::Process>(
        std::vector<std::string>{"Xvfb", ":" + std::to_string(number), "-displayfd", "1", "-screen",
                                 "0", screen, "-nolisten", "tcp"},
        xopt);
    bool up = false;
    tk::WaitFor(
        [&] {
            std::istringstream lines(tk::ReadFile(xopt.logFile));
            for (std::string line; std::getline(lines, line) && !lines.eof();)
                up |= line == std::to_string(number);
            return up || !xvfb->running();
        },
        20s);
    if (up && xvfb->running()) return xvfb;
    std::cerr << "Xvfb did not start on :" << number << ":\n" << tk::ReadFile(xopt.logFile);
    return nullptr;
}

// Xvfb on a display number of its own, away from the low ones that every server choosing by
// itself tries first; another number when that one is taken.
std::unique_ptr<tk::Process> StartXvfb(const std::string& screen, std::string& display) {
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int number = std::uniform_int_distribution<int>(200, 9999)(pick);
        if (std::unique_ptr<tk::Process> xvfb = StartXvfbOn(number, screen)) {
            display = ":" + std::to_string(number);
            return xvfb;
        }
    }
    return nullptr;
}

// The second run, inside the session bus: the display, its window manager, then the tests.
int RunInside(int argc, char** argv, const DesktopOptions& options) {
    std::string display;
    const std::unique_ptr<tk::Process> xvfb = StartXvfb(options.screen, display);
    if (!xvfb) return 1;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::unique_ptr<tk::Process> wm;
    if (options.windowManager) {
        tk::Process::Options wopt;
        wopt.logFile = Home() / "openbox.log";
        wm = std::make_unique<tk::Process>(std::vector<std::string>{"openbox", "--sm-disable"},
                                           wopt);
        // Openbox makes windows of its own class once it manages the screen.
        if (!tk::WaitFor([] { return Xdo({"search", "--class", "openbox"}); }, 20s)) {
            std::cerr << "openbox did not start:\n" << tk::ReadFile(wopt.logFile);
            return 1;
        }
    }
    return tk::RunTests(argc, argv);
}

}  // namespace

int RunDesktop(int argc, char** argv, const DesktopOptions& options) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list", 12) == 0) return tk::RunTests(argc, argv);
    if (std::getenv("TELVARO_APP_TEST_INSIDE") != nullptr) return RunInside(argc, argv, options);

    std::vector<std::string> needed = {"dbus-run-session", "gnome-keyring-daemon", "Xvfb",
                                       "xdotool"};
    if (options.windowManager) needed.emplace_back("openbox");
    needed.insert(needed.end(), options.programs.begin(), options.programs.end());
    for (const std::string& p : needed)
        if (!tk::HaveProgram(p)) {
            std::cerr << p << " is needed\n";
            return 1;
        }
    tk::TempDir home("telvaro-desktop");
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
    tk::Process::Options run;
    run.logFile = home / "session.log";
    run.env = {{"TELVARO_APP_TEST_INSIDE", "1"}};
    // libxkbcommon-x11 (under Qt's xcb) hands strndup a counted name without a NUL, which the
    // strict string check takes for an overflow; every other check stays on.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    for (size_t at; (at = asan.find("strict_string_checks=1")) != std::string::npos;)
        asan.replace(at, 22, "strict_string_checks=0");
    run.env["ASAN_OPTIONS"] = asan;
    int status;
    {
        tk::Process session(args, run);
        status = session.wait(options.limit);
    }
    std::cout << tk::ReadFile(home / "session.log");
    return status;
}

fs::path Home() {
    return std::getenv("TELVARO_TEST_HOME");
}

std::string Program() {
    return (fs::path(TELVARO_BINARY_DIR) / "bin" / "telvaro").string();
}

fs::path PrefsFile() {
    return Home() / "config" / "Dravik" / "Telvaro.json";
}

void WritePrefs(const QJsonArray& accounts, const QJsonObject& more) {
    QJsonObject prefs{{"SIPs", accounts}, {"RTPPort", QString::number(tk::FreeRtpPortPair())}};
    for (auto it = more.begin(); it != more.end(); ++it) prefs.insert(it.key(), it.value());
    fs::create_directories(PrefsFile().parent_path());
    std::ofstream(PrefsFile())
        << QJsonDocument(QJsonObject{{"Prefs", prefs}}).toJson().toStdString();
}

QJsonObject Account(const std::string& server, const char* user) {
    return {{"Route", QString::fromStdString(server)}, {"UserId", user}, {"Enabled", "Y"}};
}

QJsonObject SavedPrefs() {
    return QJsonDocument::fromJson(QByteArray::fromStdString(tk::ReadFile(PrefsFile()))).object();
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

Telvaro::Telvaro(const std::string& name, std::map<std::string, std::string> env,
                 const std::vector<std::string>& args)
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

std::string Telvaro::Log() const {
    return tk::ReadFile(log_);
}

bool Telvaro::WaitLog(const std::string& text, std::chrono::milliseconds timeout) {
    return tk::WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout);
}

int Telvaro::Quit() {
    ::kill(Pid(), SIGTERM);
    return Wait(15s);
}

bool Run(const std::vector<std::string>& argv, std::string* out) {
    const fs::path log = Home() / "command.log";
    // The log is appended to: only this run's answer may be read.
    fs::remove(log);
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
            return Xdo({"search", "--onlyvisible", "--name", "^" + title + "$"}, &id);
        },
        timeout);
    return id.substr(0, id.find('\n'));
}

bool Shown(const std::string& title) {
    return Xdo({"search", "--onlyvisible", "--name", "^" + title + "$"});
}

std::string ActiveWindow() {
    std::string id;
    Xdo({"getactivewindow"}, &id);
    return id.substr(0, id.find('\n'));
}

QRect Geometry(const std::string& window) {
    std::string out;
    if (!Xdo({"getwindowgeometry", "--shell", window}, &out)) return {};
    auto value = [&](const char* key) {
        const size_t at = out.find(std::string(key) + "=");
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + std::strlen(key) + 1);
    };
    return QRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
}

std::string Property(const std::string& window, const std::string& name) {
    std::string out;
    Run({"xprop", "-id", window, name}, &out);
    return out;
}

QImage Screen() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

void SaveScreen(const std::string& name) {
    const fs::path dir = fs::path(TELVARO_BINARY_DIR) / "Testing";
    fs::create_directories(dir);
    Screen().save(QString::fromStdString((dir / ("ui_app_" + name + ".png")).string()));
}

}  // namespace telvaro::app::testing
