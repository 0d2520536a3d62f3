/*
 * Writes a crash report and starts an outside reporter when the process gets SIGTRAP, SIGSEGV or
 * SIGBUS, and keeps the report log bounded. PrepareCrashHandler must run first: it captures paths,
 * the reporter's argv and the environment into gPrepared, then sets gReady, which
 * InstallCrashHandler requires. The handler writes through Out, a fixed buffer over raw write
 * calls, then forks the reporter and re-raises the signal with its default action.
 * ReadLastCrashReport and TrimCrashLog find reports by the separator line that WriteCrashReport
 * puts before each one.
 */
#include "telvaro/maintenance/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "telvaro/platform/log.h"
#include "telvaro/platform/paths.h"

extern char** environ;

namespace telvaro::maintenance {

namespace {

// Filled once by PrepareCrashHandler and only read afterwards.
struct Prepared {
    std::string log;
    std::string reporter;
    std::vector<std::string> args;
    // argv and envp point into the strings of args and env and end with a null pointer. They stay
    // valid only while those vectors are left unchanged.
    std::vector<char*> argv;
    std::vector<std::string> env;
    std::vector<char*> envp;
    std::string version;
    std::string path;     // the executable
    std::string command;  // its file name
};
Prepared gPrepared;
std::atomic<bool> gReady{false};
// Starts at 0 and is exchanged to 1 by the first handler, so only one report is written per
// process.
std::atomic<int> gEntered{0};

constexpr int kCrashSignals[] = {SIGTRAP, SIGSEGV, SIGBUS};

// Loops over short writes and retries on EINTR. Any other error gives false with the rest
// unwritten.
bool WriteAll(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Buffered output without allocation or stdio.
class Out {
  public:
    explicit Out(int fd) : fd_(fd) {}
    ~Out() { Flush(); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    // Copies in chunks of whatever fits and flushes whenever the 1024-byte buffer is full, so any
    // length passes without allocation.
    Out& Put(const char* s, std::size_t len) {
        while (len > 0) {
            if (used_ == sizeof buf_) Flush();
            std::size_t take = sizeof buf_ - used_;
            if (take > len) take = len;
            std::memcpy(buf_ + used_, s, take);
            used_ += take;
            s += take;
            len -= take;
        }
        return *this;
    }
    Out& Put(const char* s) { return Put(s, std::strlen(s)); }
    Out& Put(const std::string& s) { return Put(s.data(), s.size()); }
    // Digits are built lowest first and written back in reverse. width pads with leading zeros, so
    // Dec(7, 2) writes "07". The 24 bytes hold the 20 digits of the largest value.
    Out& Dec(unsigned long long v, int width = 0) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n < width && n < static_cast<int>(sizeof tmp)) tmp[n++] = '0';
        while (n > 0) Put(&tmp[--n], 1);
        return *this;
    }
    Out& SignedDec(long long v) {
        if (v < 0) {
            Put("-");
            // Subtracting in unsigned arithmetic gives the magnitude even for the most negative
            // value, whose negation would overflow a long long.
            return Dec(0ULL - static_cast<unsigned long long>(v));
        }
        return Dec(static_cast<unsigned long long>(v));
    }
    Out& Hex(std::uintptr_t v) {
        char tmp[2 * sizeof v];
        for (int i = static_cast<int>(sizeof tmp) - 1; i >= 0; --i) {
            tmp[i] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        }
        Put("0x");
        return Put(tmp, sizeof tmp);
    }
    void Flush() {
        if (used_ > 0) WriteAll(fd_, buf_, used_);
        used_ = 0;
    }

  private:
    int fd_;
    char buf_[1024];
    std::size_t used_ = 0;
};

const char* SignalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// UTC calendar date of a day count since 1970-01-01 (Howard Hinnant's civil_from_days).
void CivilFromDays(long long z, long long* y, unsigned* m, unsigned* d) {
    // Shifts the epoch to 0000-03-01, so each era is 400 years of 146097 days and leap days fall
    // at the end of a year. For day 0 this gives era 4, doe 135080, yoe 369, doy 306 and mp 10, so
    // day 1, month 1, year 369 + 1600 + 1 = 1970.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2);
}

void PutTime(Out& out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long days = now.tv_sec / 86400;
    long long secs = now.tv_sec % 86400;
    // Division truncates toward zero, so before 1970 the remainder is negative. For example,
    // tv_sec -1 gives days -1 and 86399 seconds, which is 1969-12-31 23:59:59.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    long long year;
    unsigned month, day;
    CivilFromDays(days, &year, &month, &day);
    out.SignedDec(year).Put("-").Dec(month, 2).Put("-").Dec(day, 2).Put(" ");
    out.Dec(static_cast<unsigned long long>(secs / 3600), 2).Put(":");
    out.Dec(static_cast<unsigned long long>(secs / 60 % 60), 2).Put(":");
    out.Dec(static_cast<unsigned long long>(secs % 60), 2).Put(" +0000");
}

void CopyFile(Out& out, const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.Put(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

}  // namespace

std::filesystem::path CrashLogPath() {
    return paths::StateHome() / "Telvaro" / "Telvaro.crash.log";
}

bool PrepareCrashHandler(const CrashHandlerSetup& setup) {
    if (setup.log.empty() || !paths::EnsurePrivateDir(setup.log.parent_path())) return false;
    // Each crash adds a report; bounding the log at each start keeps it from growing for ever.
    if (!TrimCrashLog(setup.log))
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Maintenance,
                             "cannot trim %s: %s", setup.log.c_str(), std::strerror(errno));
    // Cleared before gPrepared is replaced, so a crash in the meantime writes no report from
    // half-updated data.
    gReady = false;
    Prepared p;
    p.log = setup.log.string();
    p.reporter = setup.reporter.string();
    p.args = setup.reporterArgs;
    if (p.args.empty() && !p.reporter.empty()) p.args.push_back(p.reporter);
    for (std::string& a : p.args) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    // The environment is copied now because the handler cannot build it; execve gets this copy.
    for (char** e = environ; e && *e; ++e) p.env.emplace_back(*e);
    for (std::string& e : p.env) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    p.version = setup.version;
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    p.path = exe.string();
    p.command = exe.filename().string();
    // Moving the whole struct keeps argv and envp valid: a vector move hands over its element
    // storage, so the strings and their characters stay where those pointers point.
    gPrepared = std::move(p);
    // The first back trace loads the unwinder; that must not happen inside the handler.
    void* frame[2];
    backtrace(frame, 2);
    gReady = true;
    return true;
}

void WriteCrashReport(int fd, int sig, const siginfo_t* info) {
    const Prepared& p = gPrepared;
    Out out(fd);
    // This leading line end and separator are exactly what LastSeparator searches for.
    out.Put("\n").Put(kReportSeparator).Put("\n\n");
    out.Put("Date/Time:      ");
    PutTime(out);
    out.Put("\n");
    utsname un{};
    if (uname(&un) == 0) {
        out.Put("OS Version:     ").Put(un.sysname).Put(" ").Put(un.release).Put(" ");
        out.Put(un.version).Put(" (").Put(un.machine).Put(")\n");
    }
    out.Put("Command:        ").Put(p.command).Put("\n");
    out.Put("Path:           ").Put(p.path).Put("\n");
    out.Put("Version:        ").Put(p.version).Put("\n");
    out.Put("PID:            ").Dec(static_cast<unsigned long long>(getpid())).Put("\n");
    out.Put("Thread:         ").SignedDec(syscall(SYS_gettid)).Put("\n\n");
    out.Put("Signal:         ").Put(SignalName(sig)).Put(" (").SignedDec(sig).Put(")\n");
    if (info) {
        out.Put("Code:           ").SignedDec(info->si_code).Put("\n");
        out.Put("Address:        ").Hex(reinterpret_cast<std::uintptr_t>(info->si_addr)).Put("\n");
    }
    out.Put("\nBacktrace:\n");
    // backtrace_symbols_fd writes to fd directly, so the buffered header has to go out first to
    // keep the order.
    out.Flush();
    // Without preparation the unwinder may not be loaded yet, so no back trace is taken.
    if (gReady) {
        void* frames[64];
        int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, fd);
    }
    out.Put("\n").Put(kBinaryImagesMarker).Put(":\n");
    CopyFile(out, "/proc/self/maps");
    out.Put("\n");
}

pid_t StartCrashReporter() {
    if (!gReady || gPrepared.reporter.empty()) return -1;
    // _Fork runs no fork handlers, which lets it be called from a signal handler. The parent gets
    // the child's pid or -1 and does not wait for the child.
    pid_t pid = _Fork();
    if (pid != 0) return pid;
    // The child inherits the handler's blocked signals and our handler; the reporter gets neither.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : kCrashSignals) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(gPrepared.reporter.c_str(), gPrepared.argv.data(), gPrepared.envp.data());
    _exit(127);
}

void HandleCrashSignal(int sig, siginfo_t* info, void*) {
    if (gEntered.exchange(1) != 0) {
        // Another thread is reporting; it ends the process.
        for (;;) pause();
    }
    if (gReady) {
        int fd = ::open(gPrepared.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            WriteCrashReport(fd, sig, info);
            ::close(fd);
        }
        StartCrashReporter();
    }
    // The signal was blocked while the handler ran, so its default disposition is restored and it
    // is unblocked. raise then ends the process by that same signal.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, sig);
    pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
    raise(sig);
    _exit(128 + sig);
}

bool InstallCrashHandler() {
    if (!gReady) return false;
    stack_t current{};
    // A stack that is already set is kept. Otherwise a static 64 KiB one lets the handler run even
    // when the fault is a stack overflow.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        static char altStack[64 * 1024];
        stack_t st{};
        st.ss_sp = altStack;
        st.ss_size = sizeof altStack;
        sigaltstack(&st, nullptr);
    }
    struct sigaction sa {};
    sa.sa_sigaction = HandleCrashSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // While one crash signal is being handled, the other two are blocked on that thread.
    for (int s : kCrashSignals) sigaddset(&sa.sa_mask, s);
    for (int s : kCrashSignals)
        if (sigaction(s, &sa, nullptr) != 0) return false;
    return true;
}

namespace {

std::string ReadAt(int fd, off_t at, std::size_t len) {
    std::string text(len, '\0');
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, text.data() + got, len - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

// Where the report whose separator line is the last in the file starts (at its separator), or -1.
// Read backwards in windows that overlap by a separator line, so one is never cut in two.
off_t LastSeparator(int fd, off_t size, std::size_t window) {
    const std::string line = std::string("\n") + kReportSeparator + "\n";
    // The window is kept longer than one separator line, so each step moves the end back.
    const off_t win = static_cast<off_t>(std::max(window, line.size() * 2));
    for (off_t end = size; end > 0;) {
        const off_t begin = end > win ? end - win : 0;
        const std::string text = ReadAt(fd, begin, static_cast<std::size_t>(end - begin));
        if (text.size() != static_cast<std::size_t>(end - begin)) return -1;
        const std::size_t at = text.rfind(line);
        // The +1 skips the leading line end, so the offset is that of the separator itself.
        if (at != std::string::npos) return begin + static_cast<off_t>(at) + 1;
        // At the start of the file the separator may lack its leading line end, so the line
        // without it is compared at offset 0.
        if (begin == 0) return text.compare(0, line.size() - 1, line, 1) == 0 ? 0 : -1;
        // The next window ends one byte less than a separator line past this window's start, so a
        // separator that crosses the boundary lies whole inside it.
        end = begin + static_cast<off_t>(line.size()) - 1;
    }
    return -1;
}

}  // namespace

std::string ReadLastCrashReport(int fd, std::size_t window) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0 || window == 0) return {};
    const off_t at = LastSeparator(fd, size, window);
    // Without a separator the report is taken from the start of the file. A report longer than
    // kMaxReportBytes is cut at its end.
    const off_t from = at < 0 ? 0 : at;
    const off_t len = std::min<off_t>(size - from, static_cast<off_t>(kMaxReportBytes));
    return ReadAt(fd, from, static_cast<std::size_t>(len));
}

bool TrimCrashLog(const std::filesystem::path& log, std::size_t limit) {
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= static_cast<off_t>(limit)) {
        ::close(fd);
        return size >= 0;
    }
    // The oldest report that leaves no more than `limit` bytes; at least the newest one whole.
    off_t keep = LastSeparator(fd, size, 10000);
    // Each step searches only the bytes before the current report's leading line end, which finds
    // the report before it. That report is taken while everything from it to the end still fits
    // the limit.
    for (off_t before = keep; before > 0;) {
        const off_t older = LastSeparator(fd, before - 1, 10000);
        if (older < 0 || size - older > static_cast<off_t>(limit)) break;
        keep = before = older;
    }
    if (keep < 0) {
        // No report in it at all: its last lines, up to the limit (the byte before them included,
        // to see whether the first one is whole).
        const off_t from = size - static_cast<off_t>(limit) - 1;
        const std::string tail = ReadAt(fd, from, limit + 1);
        const std::size_t nl = tail.find('\n');
        keep = from + static_cast<off_t>(nl == std::string::npos ? tail.size() : nl + 1);
    }
    const std::string kept = ReadAt(fd, keep, static_cast<std::size_t>(size - keep));
    ::close(fd);
    if (kept.size() != static_cast<std::size_t>(size - keep)) return false;
    // The kept text is written to a temporary file beside the log, synced, then renamed over it.
    // The log is replaced in one step, and the old one survives any failure before the rename.
    std::string tmp = log.string() + ".XXXXXX";
    const int out = ::mkstemp(tmp.data());
    if (out < 0) return false;
    const bool written = WriteAll(out, kept.data(), kept.size()) && ::fsync(out) == 0;
    ::close(out);
    if (!written || ::rename(tmp.c_str(), log.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace telvaro::maintenance
