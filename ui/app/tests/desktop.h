// The world a user runs telvaro in, for tests that drive the real program: a home folder of its
// own, a private session bus with an unlocked keyring, Xvfb and, when asked for, the openbox
// window manager. RunDesktop() is the test program's main().
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QRect>
#include <QScreen>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "telvaro/testkit/testkit.h"

namespace telvaro::apptest {

namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path Home() {
    return std::getenv("TELVARO_TEST_HOME");
}

inline std::string Program() {
    return (fs::path(TELVARO_BINARY_DIR) / "bin" / "telvaro").string();
}

inline fs::path PrefsFile() {
    return Home() / "config" / "Dravik" / "Telvaro.json";
}

inline void WritePrefs(const QJsonArray& accounts) {
    QJsonObject prefs{{"SIPs", accounts}, {"RTPPort", QString::number(tk::FreeRtpPortPair())}};
    fs::create_directories(PrefsFile().parent_path());
    std::ofstream(PrefsFile())
        << QJsonDocument(QJsonObject{{"Prefs", prefs}}).toJson().toStdString();
}

inline QJsonObject Account(const std::string& server, const char* user) {
    return {{"Route", QString::fromStdString(server)}, {"UserId", user}, {"Enabled", "Y"}};
}

inline QJsonObject SavedPrefs() {
    return QJsonDocument::fromJson(QByteArray::fromStdString(tk::ReadFile(PrefsFile()))).object();
}

inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One run of telvaro, its output in a log of its own.
class Telvaro {
  public:
    explicit Telvaro(const std::string& name, std::map<std::string, std::string> env = {})
        : log_(Home() / (name + ".log")) {
        fs::remove(log_);
        tk::Process::Options options;
        options.logFile = log_;
        options.env = std::move(env);
        options.env.emplace("QT_QPA_PLATFORM", "xcb");
        proc_ = std::make_unique<tk::Process>(std::vector<std::string>{Program()}, options);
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

// A command on the test's display; true when it succeeded. Its output, if asked for.
inline bool Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    const fs::path log = Home() / "command.log";
    // The log is appended to: only this run's answer may be read.
    fs::remove(log);
    const bool ok = tk::RunCommand(argv, 10s, log) == 0;
    if (out) *out = tk::ReadFile(log);
    return ok;
}

inline bool Xdo(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), "xdotool");
    return Run(args, out);
}

// The id of the shown window titled `title`, empty when none shows within `timeout`.
inline std::string WindowNamed(const std::string& title, std::chrono::milliseconds timeout = 10s) {
    std::string id;
    tk::WaitFor(
        [&] {
            return Xdo({"search", "--onlyvisible", "--name", "^" + title + "$"}, &id);
        },
        timeout);
    return id.substr(0, id.find('\n'));
}

inline bool Shown(const std::string& title) {
    return Xdo({"search", "--onlyvisible", "--name", "^" + title + "$"});
}

// The window that has the keyboard, as the window manager says.
inline std::string ActiveWindow() {
    std::string id;
    Xdo({"getactivewindow"}, &id);
    return id.substr(0, id.find('\n'));
}

// Where a window stands on the screen and its size.
inline QRect Geometry(const std::string& window) {
    std::string out;
    Xdo({"getwindowgeometry", window}, &out);
    int x = 0, y = 0, w = 0, h = 0;
    const size_t pos = out.find("Position: ");
    const size_t size = out.find("Geometry: ");
    if (pos == std::string::npos || size == std::string::npos) return {};
    std::sscanf(out.c_str() + pos, "Position: %d,%d", &x, &y);
    std::sscanf(out.c_str() + size, "Geometry: %dx%d", &w, &h);
    return {x, y, w, h};
}

// A property of a window as xprop prints it ("... not found." when it has none).
inline std::string Property(const std::string& window, const std::string& name) {
    std::string out;
    Run({"xprop", "-id", window, name}, &out);
    return out;
}

inline QImage Screen() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// Kept with the build's test output for a look at what the test saw.
inline void SaveScreen(const std::string& name) {
    const fs::path dir = fs::path(TELVARO_BINARY_DIR) / "Testing";
    fs::create_directories(dir);
    Screen().save(QString::fromStdString((dir / ("ui_app_" + name + ".png")).string()));
}

// Xvfb on a display of its own; null when it does not start.
inline std::unique_ptr<tk::Process> StartXvfb(std::string& display);

namespace detail {

constexpr const char* kUnlock =
    "printf %s telvaro-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
    "|| exit 97; exec \"$0\" \"$@\"";

// Xvfb on display `number`; it prints the number once it serves.
inline std::unique_ptr<tk::Process> StartXvfbOn(int number) {
    tk::Process::Options xopt;
    xopt.logFile = Home() / "xvfb.log";
    fs::remove(xopt.logFile);
    auto xvfb = std::make_unique<tk::Process>(
        std::vector<std::string>{"Xvfb", ":" + std::to_string(number), "-displayfd", "1", "-screen",
                                 "0", "1280x800x24", "-nolisten", "tcp"},
        xopt);
    const bool up = tk::WaitFor(
        [&] {
            const std::string out = tk::ReadFile(xopt.logFile);
            return !xvfb->running() || out.rfind(std::to_string(number) + "\n", 0) == 0;
        },
        20s);
    if (up && xvfb->running()) return xvfb;
    std::cerr << "Xvfb did not start on :" << number << ":\n" << tk::ReadFile(xopt.logFile);
    return nullptr;
}

inline int RunInside(int argc, char** argv, bool window_manager) {
    std::string display;
    std::unique_ptr<tk::Process> xvfb = StartXvfb(display);
    if (!xvfb) return 1;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::unique_ptr<tk::Process> wm;
    if (window_manager) {
        tk::Process::Options wopt;
        wopt.logFile = Home() / "openbox.log";
        wm = std::make_unique<tk::Process>(std::vector<std::string>{"openbox", "--sm-disable"},
                                           wopt);
        // Managing: it has named itself on the root window.
        if (!tk::WaitFor([] { return Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}); }, 20s)) {
            std::cerr << "openbox did not start:\n" << tk::ReadFile(wopt.logFile);
            return 1;
        }
    }
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace detail

inline std::unique_ptr<tk::Process> StartXvfb(std::string& display) {
    // A number of its own, away from the low ones that every server choosing by itself tries
    // first; another number when that one is taken.
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int number = std::uniform_int_distribution<int>(200, 9999)(pick);
        if (std::unique_ptr<tk::Process> xvfb = detail::StartXvfbOn(number)) {
            display = ":" + std::to_string(number);
            return xvfb;
        }
    }
    return nullptr;
}

// main(): builds the world, then runs the tests inside it (a second run of this program).
inline int RunDesktop(int argc, char** argv, bool window_manager, std::chrono::milliseconds limit) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list", 12) == 0) {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    if (std::getenv("TELVARO_APP_TEST_INSIDE") != nullptr)
        return detail::RunInside(argc, argv, window_manager);

    std::vector<std::string> needed = {
        "dbus-run-session", "gnome-keyring-daemon", "Xvfb", "kamailio", "sipp", "xdotool", "xprop"};
    if (window_manager) needed.emplace_back("openbox");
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
    std::vector<std::string> args = {"dbus-run-session", "--", "sh", "-c", detail::kUnlock, self};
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
        status = session.wait(limit);
    }
    std::cout << tk::ReadFile(home / "session.log");
    return status;
}

}  // namespace telvaro::apptest
