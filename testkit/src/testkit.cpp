#include "telvaro/testkit/testkit.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace telvaro::testkit {

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

int OpenOr(const fs::path& p, int flags, const char* fallback) {
    const char* name = p.empty() ? fallback : p.c_str();
    return ::open(name, flags | O_CLOEXEC, 0644);
}

// The watcher: a forked copy that only waits on the pipe. End of file without the word "done"
// means the test program is gone, and the group goes with it. Async-signal-safe calls only.
[[noreturn]] void WatchGroup(pid_t group, int pipeIn, int devNull) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
    // Out of the test's process group, so a signal to that group does not end the watcher too.
    ::setpgid(0, 0);
    // Holds nothing of the test's: no output pipe that ctest waits on, no other watcher's pipe.
    for (int fd = 0; fd < 3; ++fd) ::dup2(devNull, fd);
    ::dup2(pipeIn, 3);
    ::close_range(4, ~0U, 0);
    char word = 0;
    ssize_t n;
    while ((n = ::read(3, &word, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) ::_exit(0);
    ::kill(-group, SIGTERM);
    for (int i = 0; i < 100 && ::kill(-group, 0) == 0; ++i) {
        struct timespec tick {
            0, 20'000'000
        };
        ::nanosleep(&tick, nullptr);
    }
    ::kill(-group, SIGKILL);
    ::_exit(0);
}

int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Process::Process(std::vector<std::string> argv, Options options) {
    // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        if (!options.env.count(key)) envStore.push_back(entry);
    }
    for (const auto& [k, v] : options.env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in = OpenOr(options.stdinFile, O_RDONLY, "/dev/null");
    int out = OpenOr(options.logFile, O_WRONLY | O_CREAT | O_APPEND, "/dev/null");
    std::string dir = options.workDir.string();

    int pipeFds[2] = {-1, -1};
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (pid_ > 0) {
        ::setpgid(pid_, pid_);
        watcher_ = ::fork();
        if (watcher_ == 0) WatchGroup(pid_, pipeFds[0], devNull);
    }
    ::close(pipeFds[0]);
    watcherPipe_ = pipeFds[1];
    if (watcher_ < 0) ReleaseWatcher();
    if (devNull >= 0) ::close(devNull);
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
}

Process::~Process() {
    stop();
    ReleaseWatcher();
}

void Process::ReleaseWatcher() {
    if (watcherPipe_ >= 0) {
        // One byte says the group was dealt with here; the watcher leaves it alone.
        (void)!::write(watcherPipe_, "", 1);
        ::close(watcherPipe_);
        watcherPipe_ = -1;
    }
    if (watcher_ > 0) {
        ::waitpid(watcher_, nullptr, 0);
        watcher_ = -1;
    }
}

bool Process::running() {
    return pid_ > 0 && wait(0ms) == -1;
}

int Process::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = DecodeStatus(st);
            return status_;
        }
        if (r < 0) {
            reaped_ = true;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(10ms);
    }
}

int Process::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
        ::kill(-pid_, SIGTERM);
        if (wait(grace) == -1) {
            ::kill(-pid_, SIGKILL);
            wait(5000ms);
        }
    }
    // Children that outlived the leader still belong to the group.
    ::kill(-pid_, SIGKILL);
    ReleaseWatcher();
    return status_;
}

int RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
               const fs::path& logFile) {
    Process::Options o;
    o.logFile = logFile;
    Process p(argv, o);
    int rc = p.wait(timeout);
    if (rc == -1) p.stop();
    return rc;
}

namespace {

// Ports handed out lie between the application's own default ports (RTP 10500 and up) and the
// kernel's ephemeral range, so neither a socket bound to port 0 by another test nor the program's
// defaults can take one between the question and its use. The start is random so that test
// programs running side by side rarely pick the same one.
constexpr int kFirstPort = 20000, kPortCount = 12000;

bool Bindable(int type, int port) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    int one = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok && !UdpPortBound(port) && !TcpPortListening(port);
}

int FreePort(int type, int step) {
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    int start = static_cast<int>(rng() % kPortCount);
    for (int i = 0; i < 200; ++i) {
        int port = kFirstPort + (start + i * 7919) % kPortCount;
        port -= port % step;
        bool free = true;
        for (int k = 0; k < step && free; ++k) free = Bindable(type, port + k);
        if (free) return port;
    }
    return -1;
}

bool PortInTable(const char* table, int port, bool listenOnly) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string slot, local, remote, state;
        s >> slot >> local >> remote >> state;
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        int p = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
        if (p == port && (!listenOnly || state == "0A")) return true;
    }
    return false;
}

}  // namespace

int FreeUdpPort() {
    return FreePort(SOCK_DGRAM, 1);
}
int FreeRtpPortPair() {
    return FreePort(SOCK_DGRAM, 2);
}
int FreeTcpPort() {
    return FreePort(SOCK_STREAM, 1);
}

bool UdpPortBound(int port) {
    return PortInTable("/proc/net/udp", port, false) || PortInTable("/proc/net/udp6", port, false);
}

bool TcpPortListening(int port) {
    return PortInTable("/proc/net/tcp", port, true) || PortInTable("/proc/net/tcp6", port, true);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool HaveProgram(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    std::stringstream s(p);
    std::string dir;
    while (std::getline(s, dir, ':')) {
        if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

bool Mapped(const std::string& file) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/" + file) != std::string::npos) return true;
    return false;
}

}  // namespace telvaro::testkit
