// Helpers for tests that run real peers and services: child processes with bounded lifetimes,
// temporary folders, free loopback ports and a wait for a condition.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace telvaro::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder, removed with everything in it when the object goes.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "telvaro-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// A child process in its own process group. Stdout and stderr go to `logFile` (or /dev/null).
// The destructor stops it: SIGTERM to the group, then SIGKILL after a grace period. A watcher
// process does the same when the test program dies first (a crash, a timeout's SIGKILL).
class Process {
  public:
    struct Options {
        fs::path workDir;                        // empty: the current folder
        fs::path logFile;                        // empty: /dev/null
        fs::path stdinFile;                      // empty: /dev/null
        std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    };
    Process(std::vector<std::string> argv, Options options);
    explicit Process(std::vector<std::string> argv) : Process(std::move(argv), Options{}) {}
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the exit; the exit status (or 128 + signal), or -1 when `timeout` passed first.
    int wait(std::chrono::milliseconds timeout);
    // Stops the process group; returns its exit status as wait() does.
    int stop(std::chrono::milliseconds grace = 2000ms);

  private:
    void ReleaseWatcher();

    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    pid_t watcher_ = -1;
    int watcherPipe_ = -1;  // its write end: closed without a word, the watcher ends the group
};

// Runs a command to its end (bounded by `timeout`, then killed); returns its exit status, or -1.
int RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30000ms,
               const fs::path& logFile = {});

// A UDP (or TCP) port on 127.0.0.1 that was free when asked.
int FreeUdpPort();
// An even UDP port whose next port is free too (RTP and RTCP).
int FreeRtpPortPair();
int FreeTcpPort();

// Polls `cond` every 20 ms until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// True when something listens on the UDP port of `host` (per /proc/net/udp) or TCP (per
// /proc/net/tcp).
bool UdpPortBound(int port);
bool TcpPortListening(int port);

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const fs::path& file);

// True when `program` is found on PATH.
bool HaveProgram(const std::string& program);

// True when this process has mapped a file named `file` (a library, a module).
bool Mapped(const std::string& file);

}  // namespace telvaro::testkit
