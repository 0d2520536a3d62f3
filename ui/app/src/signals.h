// The process's signals. A fatal one (SIGSEGV, SIGBUS, SIGTRAP) appends a report to the crash log,
// starts "<program> --crash-report" and ends the process by the same signal; SIGPIPE is ignored;
// SIGTERM, SIGINT and SIGHUP become a call of the quit function on the main thread.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;

namespace telvaro::app {

// The crash log: $XDG_STATE_HOME/Telvaro/Telvaro.crash.log.
QString CrashLogPath();

// Installs the fatal-signal handlers and SIGPIPE's. `program`: the executable started for the
// crash report. Everything the handler needs is prepared here.
void InstallCrashHandlers(const QString& program);

// Turns SIGTERM, SIGINT and SIGHUP into `quit` on the thread that created it.
class QuitSignals : public QObject {
  public:
    explicit QuitSignals(std::function<void()> quit, QObject* parent = nullptr);
    ~QuitSignals() override;

  private:
    std::function<void()> quit_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace telvaro::app
