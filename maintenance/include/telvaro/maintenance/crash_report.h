// Crash reports: written by the program's crash-signal handler into the crash log, read back by the
// crash reporter (`telvaro --crash-report`) that the handler starts.
//
// A report starts with the separator line and ends with its "Binary Images Description" section,
// which holds the process's memory maps. Everything the handler needs is prepared at start-up, so
// the handler itself only calls async-signal-safe functions.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace telvaro::maintenance {

inline constexpr char kReportSeparator[] = "**********";
inline constexpr char kBinaryImagesMarker[] = "Binary Images Description";

// $XDG_STATE_HOME/Telvaro/Telvaro.crash.log. The folder is not created here.
std::filesystem::path CrashLogPath();

struct CrashHandlerSetup {
    std::filesystem::path log;              // reports are appended here
    std::filesystem::path reporter;         // started after the report; empty: nothing is started
    std::vector<std::string> reporterArgs;  // its whole argv, argv[0] included
    std::string version;                    // the program's version, for the report
};

// Copies the setup into storage that the handler reads without allocating, creates the log's folder
// (0700), trims the log (TrimCrashLog), keeps a copy of the environment for the reporter and loads
// what the back trace needs.
// Call at start-up, before InstallCrashHandler and before other threads may crash; not
// async-signal-safe. False when the log's folder cannot be made.
bool PrepareCrashHandler(const CrashHandlerSetup& setup);

// Writes one report for `sig` to `fd`: the separator, the time, the system, the program, the
// signal, a back trace and the memory maps. Async-signal-safe; `info` may be null.
void WriteCrashReport(int fd, int sig, const siginfo_t* info);

// Starts the prepared reporter (_Fork, an empty signal mask, execve) and does not wait for it.
// Async-signal-safe. Its pid, or -1.
pid_t StartCrashReporter();

// The whole work of a crash-signal handler: appends a report to the prepared log, starts the
// reporter, then ends the process by the same signal (default action, re-raised), so the exit
// status shows the crash. Async-signal-safe; a second thread that crashes meanwhile waits for the
// end. Install it with SA_SIGINFO, or through InstallCrashHandler.
void HandleCrashSignal(int sig, siginfo_t* info, void* context);

// Installs HandleCrashSignal for SIGTRAP, SIGSEGV and SIGBUS, on an alternate stack for the calling
// thread when it has none (so a stack overflow is reported too). False before a successful
// PrepareCrashHandler.
bool InstallCrashHandler();

// The crash log keeps its newest reports up to this many bytes (TrimCrashLog), and a report is read
// back up to kMaxReportBytes.
inline constexpr std::size_t kCrashLogLimit = 256 * 1024;
inline constexpr std::size_t kMaxReportBytes = 1024 * 1024;

// The newest report of a crash log open as `fd`, whole: from the last separator line (searched
// backwards in windows of `window` bytes) to the end of the log, at most kMaxReportBytes. A log
// without a separator line is read from its start. Empty when the log is empty or unreadable.
std::string ReadLastCrashReport(int fd, std::size_t window = 10000);

// Keeps a log longer than `limit` bytes bounded: it starts again at the oldest report that leaves
// at most `limit` bytes, and keeps at least the newest report whole (a log without reports keeps
// its last lines). Replaces the file at once (a new file renamed over it). False when the log
// could not be read or written; a missing log is fine. Not async-signal-safe.
bool TrimCrashLog(const std::filesystem::path& log, std::size_t limit = kCrashLogLimit);

}  // namespace telvaro::maintenance
