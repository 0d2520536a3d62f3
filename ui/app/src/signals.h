// The process's signals. A fatal one (SIGSEGV, SIGBUS, SIGTRAP) appends a report to the crash log,
// starts "<program> --crash-report" and ends the process by the same signal; SIGPIPE is ignored;
// SIGTERM, SIGINT and SIGHUP become a call of the quit function on the main thread.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;

namespace telvaro::app {

// Installs the crash handler of the maintenance library (a report in the crash log, then
// "<program> --crash-report" started) and SIGPIPE's.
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
