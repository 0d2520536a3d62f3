/*
 * Crash reporting and the maintenance commands. RunCrashReport is a separate mode: if the crash
 * log holds a last report, it opens the crash window and runs an event loop that ends when that
 * window closes. ConnectMaintenance attaches the main window's support and update commands. The
 * update check is tracked through a shared guarded pointer, so only one check window exists at a
 * time.
 */
#include "maintenance_glue.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QPointer>

#include <memory>
#include <string>

#include "telvaro/maintenance/crash_report.h"
#include "telvaro/platform/log.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/maintenance/NCrashLog.h"
#include "telvaro/ui/maintenance/NUpgrade.h"

namespace telvaro::app {

namespace {

// Empty when the log cannot be opened. The descriptor is closed before returning whatever
// ReadLastCrashReport gave.
std::string LastReport() {
    const int fd = ::open(maintenance::CrashLogPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string report = maintenance::ReadLastCrashReport(fd);
    ::close(fd);
    return report;
}

}  // namespace

int RunCrashReport() {
    // A missing log and an empty report both end this mode with status 0.
    if (LastReport().empty()) {
        telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Ui,
                             "there is no crash report to send in %s",
                             maintenance::CrashLogPath().c_str());
        return 0;
    }
    NCrashLog crash;
    // Status 1 when the crash window cannot be opened.
    if (!crash.OpenCrash()) return 1;
    telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Ui,
                         "the crash report window is open (process %d)",
                         static_cast<int>(::getpid()));
    QApplication::setQuitOnLastWindowClosed(false);
    // The closed signal is the only way out of this loop. Queuing it makes quit run after the
    // signal's own handlers return.
    QObject::connect(&crash, &NCrashLog::closed, qApp, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    return QApplication::exec();
}

void ConnectMaintenance(NMainWnd& wnd) {
    QObject::connect(&wnd, &NMainWnd::supportRequested, &wnd, [&wnd] {
        // Deletes itself when its window closes; the main window takes what is left at the end.
        auto* support = new NCrashLog(&wnd);
        support->OpenSupport();
    });
    // The lambda's copies share this QPointer, which goes null when the check window is deleted,
    // so a later request starts a new check.
    auto check = std::make_shared<QPointer<NUpgrade>>();
    QObject::connect(&wnd, &NMainWnd::checkForUpdateRequested, &wnd, [&wnd, check] {
        if (*check) {
            (*check)->Raise();
            return;
        }
        *check = NUpgrade::CheckForUpgradeWithProgress();
        // The result may be null, so it is tested before being parented to the main window, which
        // deletes it at the latest.
        if (*check) (*check)->setParent(&wnd);
    });
}

}  // namespace telvaro::app
