// The desktop a user runs telvaro on, for tests that drive the real program: a home of its own, a
// private session bus with an unlocked keyring (the test kit's keyring session), Xvfb and, when
// asked for, the openbox window manager. The tests start telvaro and drive it with xdotool.
#pragma once

#include <sys/types.h>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QRect>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "telvaro/testkit/testkit.h"

namespace telvaro::app::testing {

struct DesktopOptions {
    // The screen, as Xvfb takes it.
    std::string screen = "1280x800x24";
    bool windowManager = false;
    // What the tests run besides the desktop's own programs.
    std::vector<std::string> programs;
};

// The desktop for the program's run, up before its application object and down after the last
// case, for a program whose main() is the keyring session's (telvaro_test's LIBS
// telvaro_testkit_keyring and QT_APP GUI):
//   const bool kDesktop = telvaro::app::testing::UseDesktop({.windowManager = true});
bool UseDesktop(const DesktopOptions& options);

// The home of the run, as the program sees it.
std::filesystem::path Home();
// The built telvaro.
std::string Program();

// The program's preferences file: its accounts and any further keys.
std::filesystem::path PrefsFile();
void WritePrefs(const QJsonArray& accounts, const QJsonObject& more = {});
QJsonObject Account(const std::string& server, const char* user);
QJsonObject SavedPrefs();

// How often `what` occurs in `text`.
int Count(const std::string& text, const std::string& what);

// One run of telvaro, its output in a log of its own.
class Telvaro {
  public:
    explicit Telvaro(const std::string& name, std::map<std::string, std::string> env = {},
                     const std::vector<std::string>& args = {});
    std::string Log() const;
    bool WaitLog(const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    pid_t Pid() const { return proc_->pid(); }
    int Wait(std::chrono::milliseconds timeout) { return proc_->wait(timeout); }
    bool Running() { return proc_->running(); }
    // SIGTERM, as the session's end sends it; the exit status.
    int Quit();

  private:
    std::filesystem::path log_;
    std::unique_ptr<testkit::Process> proc_;
};

// A command on the test's display; true when it succeeded. Its output, if asked for.
bool Run(const std::vector<std::string>& argv, std::string* out = nullptr);
bool Xdo(const std::vector<std::string>& args, std::string* out = nullptr);

// The id of the shown window titled `title`, empty when none shows within `timeout`.
std::string WindowNamed(const std::string& title,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
bool Shown(const std::string& title);
// The window that has the keyboard, as the window manager says.
std::string ActiveWindow();
// A window's place and size on the screen.
QRect Geometry(const std::string& window);
// A property of a window as xprop prints it ("... not found." when it has none).
std::string Property(const std::string& window, const std::string& name);

QImage Screen();
// Kept with the build's test output, for a look at what the test saw.
void SaveScreen(const std::string& name);

// The pixels of a rectangle of the screen that pass `test`.
template <class Test>
int CountPixels(const QImage& shot, QRect r, Test test) {
    int n = 0;
    r &= shot.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) n += test(shot.pixelColor(x, y)) ? 1 : 0;
    return n;
}

}  // namespace telvaro::app::testing
