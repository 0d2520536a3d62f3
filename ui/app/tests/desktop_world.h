// The desktop a user runs telvaro on, for tests that drive the real program: Xvfb with openbox,
// a private session bus with an unlocked keyring and a home of its own. A test program's main()
// is RunDesktopTests(); the tests start telvaro and drive it with xdotool.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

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
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "telvaro/testkit/testkit.h"

namespace telvaro::desktop_test {

namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path Home() {
    return std::getenv("TELVARO_TEST_HOME");
}

inline std::string Program() {
    return (fs::path(TELVARO_BINARY_DIR) / "bin" / "telvaro").string();
}

// The program's preferences file: its accounts and any further keys.
inline void WritePrefs(const QJsonArray& accounts, const QJsonObject& more = {}) {
    QJsonObject prefs{{"SIPs", accounts}, {"RTPPort", QString::number(tk::FreeRtpPortPair())}};
    for (auto it = more.begin(); it != more.end(); ++it) prefs.insert(it.key(), it.value());
    const fs::path file = Home() / "config" / "Dravik" / "Telvaro.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << QJsonDocument(QJsonObject{{"Prefs", prefs}}).toJson().toStdString();
}

inline QJsonObject Account(const std::string& server, const char* user) {
    return {{"Route", QString::fromStdString(server)}, {"UserId", user}, {"Enabled", "Y"}};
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
    int Quit() {
        ::kill(Pid(), SIGTERM);
        return Wait(15s);
    }

  private:
    fs::path log_;
    std::unique_ptr<tk::Process> proc_;
};

// xdotool on the test's display; true when it succeeded. Its output, if asked for.
inline bool Xdo(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path log = Home() / "xdotool.log";
    fs::remove(log);
    const bool ok = tk::RunCommand(argv, 10s, log) == 0;
    if (out) *out = tk::ReadFile(log);
    return ok;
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

// A window's place and size on the screen, as xdotool reports them.
inline QRect Geometry(const std::string& window) {
    std::string out;
    if (!Xdo({"getwindowgeometry", "--shell", window}, &out)) return {};
    auto value = [&](const char* key) {
        const size_t at = out.find(std::string(key) + "=");
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + std::strlen(key) + 1);
    };
    return QRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
}

inline QImage Screen() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// Kept with the build's test output, for a look at what the test saw.
inline void SaveScreen(const std::string& name) {
    const fs::path dir = fs::path(TELVARO_BINARY_DIR) / "Testing";
    fs::create_directories(dir);
    Screen().save(QString::fromStdString((dir / ("desktop_" + name + ".png")).string()));
}

// The pixels of a rectangle of the screen that pass `test`.
template <class Test>
int CountPixels(const QImage& shot, QRect r, Test test) {
    int n = 0;
    r &= shot.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) n += test(shot.pixelColor(x, y)) ? 1 : 0;
    return n;
}

inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

namespace detail {

constexpr const char* kUnlock =
    "printf %s telvaro-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
    "|| exit 97; exec \"$0\" \"$@\"";

inline int RunInside(int argc, char** argv) {
    tk::Process::Options xopt;
    xopt.logFile = Home() / "xvfb.log";
    std::unique_ptr<tk::Process> xvfb;
    std::string display;
    // A server that ends before it has a display is started again.
    for (int attempt = 0; attempt < 5 && display.empty(); ++attempt) {
        fs::remove(xopt.logFile);
        xvfb = std::make_unique<tk::Process>(
            std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1366x768x24",
                                     "-nolisten", "tcp"},
            xopt);
        tk::WaitFor(
            [&] {
                // The number is a line of its own; a server that lost a display to another one
                // starting at the same time says so first.
                std::istringstream lines(tk::ReadFile(xopt.logFile));
                for (std::string line; std::getline(lines, line) && !lines.eof();)
                    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                        display = ":" + line;
                return !display.empty() || !xvfb->running();
            },
            20s);
    }
    if (display.empty()) {
        std::cerr << "Xvfb did not start:\n" << tk::ReadFile(xopt.logFile);
        return 1;
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    tk::Process::Options wm;
    wm.logFile = Home() / "openbox.log";
    tk::Process openbox({"openbox", "--sm-disable"}, wm);
    // Openbox makes windows of its own class once it manages the screen.
    if (!tk::WaitFor([] { return Xdo({"search", "--class", "openbox"}); }, 20s)) {
        std::cerr << "openbox did not start:\n" << tk::ReadFile(wm.logFile);
        return 1;
    }
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace detail

// main(): the tests inside a private session bus with an unlocked keyring, on Xvfb with openbox.
inline int RunDesktopTests(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list", 12) == 0) {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    if (std::getenv("TELVARO_APP_TEST_INSIDE") != nullptr) return detail::RunInside(argc, argv);

    for (const char* p : {"dbus-run-session", "gnome-keyring-daemon", "Xvfb", "openbox", "kamailio",
                          "sipp", "xdotool"})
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
        status = session.wait(420000ms);
    }
    std::cout << tk::ReadFile(home / "session.log");
    return status;
}

}  // namespace telvaro::desktop_test
