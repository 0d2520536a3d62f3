// Linked into every test program. Before anything else runs, HOME, the XDG folders, TMPDIR and the
// session bus point into a folder of the program's own, removed when the program exits: no test,
// nor Qt, PulseAudio or D-Bus under it, writes into the user's folders or talks to the desktop's
// bus or screen. Programs a test starts (its own phases included) inherit the folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kMark = "TELVARO_TEST_SANDBOX";

char* gRoot = nullptr;
pid_t gOwner = -1;

void RemoveRoot() {
    // A forked child that ends with exit() must not take the folder from its parent.
    if (gRoot == nullptr || ::getpid() != gOwner) return;
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
}

void Need(bool ok, const char* what) {
    if (ok) return;
    std::perror(what);
    std::abort();
}

// A program that replaces itself (some re-run under dbus-run-session) or dies never gets to its
// atexit handler. A sweeper removes the folder once the last holder of a pipe is gone: the pipe's
// write end stays open, inherited, in this program, what it execs and everything they start.
void StartSweeper(const std::string& root) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t first = ::fork();
    if (first == 0) {
        // Still single-threaded: the constructor runs before main. The second fork leaves the
        // sweeper to init, so the program keeps no child of its own.
        if (::fork() != 0) ::_exit(0);
        ::setsid();
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            ::sigaction(sig, &ignore, nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::dup2(fds[0], 3);
        ::close_range(4, ~0U, 0);
        char c;
        while (::read(3, &c, 1) != 0 && errno == EINTR) {
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        ::_exit(0);
    }
    ::close(fds[0]);
    if (first > 0) ::waitpid(first, nullptr, 0);
}

__attribute__((constructor(101))) void EnterSandbox() {
    if (const char* mark = std::getenv(kMark); mark && *mark) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/telvaro-home-XXXXXX";
    Need(::mkdtemp(root.data()) != nullptr, "test home");
    gRoot = ::strdup(root.c_str());
    gOwner = ::getpid();
    std::atexit(RemoveRoot);
    StartSweeper(root);

    const std::string run = root + "/run", temp = root + "/tmp";
    Need(::mkdir(run.c_str(), 0700) == 0 && ::mkdir(temp.c_str(), 0700) == 0, "test home");
    const std::pair<const char*, std::string> vars[] = {
        {"HOME", root},
        {"XDG_CONFIG_HOME", root + "/.config"},
        {"XDG_DATA_HOME", root + "/.local/share"},
        {"XDG_STATE_HOME", root + "/.local/state"},
        {"XDG_CACHE_HOME", root + "/.cache"},
        {"XDG_RUNTIME_DIR", run},
        {"TMPDIR", temp},
        // Nothing listens there: a test that wants a session bus starts its own.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + run + "/no-bus"},
        {kMark, root},
    };
    for (const auto& [name, value] : vars) ::setenv(name, value.c_str(), 1);
    // Nor the desktop's screen: a test that shows windows starts its own X server.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
