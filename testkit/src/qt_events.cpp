#include "telvaro/testkit/qt_events.h"

#include <QCoreApplication>

#include "telvaro/testkit/testkit.h"

namespace telvaro::testkit {

bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    return WaitFor(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return cond();
        },
        timeout);
}

}  // namespace telvaro::testkit
