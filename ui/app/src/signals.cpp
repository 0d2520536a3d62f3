/*
 * Routes the process's signals. The maintenance library's crash handler is installed and SIGPIPE
 * is ignored. SIGTERM, SIGINT and SIGHUP go through a self-pipe: the signal handler only writes
 * one byte, and a QSocketNotifier on the read end calls `quit` from the creating thread's event
 * loop.
 */
#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include "telvaro/maintenance/crash_report.h"
#include "telvaro/platform/log.h"

namespace telvaro::app {

namespace {

// Read end, write end; -1 means no pipe, which turns QuitHandler into a no-op.
int quit_pipe[2] = {-1, -1};

void IgnoreHandler(int) {}

// Does only a write; errno is saved and restored so the interrupted code sees it unchanged. A full
// non-blocking pipe drops the byte, and the pending ones still wake the notifier.
void QuitHandler(int) {
    const int saved = errno;
    const char byte = 'q';
    if (quit_pipe[1] >= 0) (void)!::write(quit_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void InstallCrashHandlers(const QString& program) {
    maintenance::CrashHandlerSetup setup;
    setup.log = maintenance::CrashLogPath();
    setup.reporter = program.toStdString();
    setup.reporterArgs = {setup.reporter, "--crash-report"};
    setup.version = QCoreApplication::applicationVersion().toStdString();
    if (!maintenance::PrepareCrashHandler(setup) || !maintenance::InstallCrashHandler())
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                             "no crash reports: %s cannot be written",
                             setup.log.parent_path().c_str());
    // A handler, unlike SIG_IGN, falls back to the default in programs this process execs.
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
        // Drains every pending byte, so several signals give one quit call per wakeup.
        while (::read(quit_pipe[0], buf, sizeof buf) > 0) {
        }
        if (quit_) quit_();
    });
    struct sigaction quit_action {};
    quit_action.sa_handler = QuitHandler;
    ::sigemptyset(&quit_action.sa_mask);
    // System calls interrupted by these signals resume rather than fail with EINTR.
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
