#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <string>

#include "telvaro/platform/log.h"
#include "telvaro/platform/paths.h"

namespace telvaro::app {

namespace {

// Prepared before any signal can come: the handler only copies these.
std::string crash_log;
std::string program_path;
std::string report_head;
int quit_pipe[2] = {-1, -1};

// Async-signal-safe writers.
void PutAll(int fd, const char* text, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

void PutText(int fd, const char* text) {
    PutAll(fd, text, std::strlen(text));
}

void PutNumber(int fd, long long value) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    const bool negative = value < 0;
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && p > digits + 1);
    if (negative) *--p = '-';
    PutAll(fd, p, static_cast<size_t>(end - p));
}

const char* SignalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGTRAP:
            return "SIGTRAP";
        default:
            return "signal";
    }
}

void CrashHandler(int sig) {
    const int fd = ::open(crash_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The mailer finds the last report by its separator line and the maps by their title.
        PutText(fd, "\n**********\n\n");
        PutAll(fd, report_head.data(), report_head.size());
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        PutText(fd, "Time: ");
        PutNumber(fd, now.tv_sec);
        PutText(fd, " (seconds since 1970)\nPID: ");
        PutNumber(fd, ::getpid());
        PutText(fd, "\nSignal: ");
        PutNumber(fd, sig);
        PutText(fd, " (");
        PutText(fd, SignalName(sig));
        PutText(fd, ")\n\nBinary Images Description:\n");
        const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (maps >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(maps, buf, sizeof buf)) > 0) PutAll(fd, buf, static_cast<size_t>(n));
            ::close(maps);
        }
        ::close(fd);
    }
    // The crash window runs in a process of its own, never inside this handler.
    const pid_t child = ::fork();
    if (child == 0) {
        char* const argv[] = {const_cast<char*>(program_path.c_str()),
                              const_cast<char*>("--crash-report"), nullptr};
        ::execv(program_path.c_str(), argv);
        ::_exit(127);
    }
    // Ends by the same signal, so whoever waits for us sees the crash.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

void IgnoreHandler(int) {}

void QuitHandler(int) {
    const int saved = errno;
    const char byte = 'q';
    if (quit_pipe[1] >= 0) (void)!::write(quit_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

QString CrashLogPath() {
    return QString::fromStdString((paths::StateHome() / "Telvaro" / "Telvaro.crash.log").string());
}

void InstallCrashHandlers(const QString& program) {
    crash_log = CrashLogPath().toStdString();
    paths::StateDir();  // the folder, made now: the handler cannot
    program_path = program.toStdString();
    report_head = (QCoreApplication::applicationName() + QStringLiteral(" version ") +
                   QCoreApplication::applicationVersion() + QStringLiteral("\n"))
                      .toStdString();

    struct sigaction crash {};
    crash.sa_handler = CrashHandler;
    ::sigemptyset(&crash.sa_mask);
    for (int sig : {SIGTRAP, SIGSEGV, SIGBUS}) ::sigaction(sig, &crash, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = IgnoreHandler;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

QuitSignals::QuitSignals(std::function<void()> quit, QObject* parent)
    : QObject(parent), quit_(std::move(quit)) {
    if (::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                             "signals: %s", std::strerror(errno));
        return;
    }
    notifier_ = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char buf[16];
        while (::read(quit_pipe[0], buf, sizeof buf) > 0) {
        }
        if (quit_) quit_();
    });
    struct sigaction quit_action {};
    quit_action.sa_handler = QuitHandler;
    ::sigemptyset(&quit_action.sa_mask);
    quit_action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &quit_action, nullptr);
}

QuitSignals::~QuitSignals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    for (int& fd : quit_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace telvaro::app
