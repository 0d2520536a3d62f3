/*
 * Waits on conditions in Qt tests, either by handling events in short slices or by running a
 * nested event loop.
 */
#include "telvaro/testkit/qt_events.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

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

bool RunLoopUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    // Checked first, so no loop runs when the condition already holds; the final check decides the
    // result either way.
    if (cond()) return true;
    QEventLoop loop;
    QTimer poll;
    poll.callOnTimeout([&] {
        if (cond()) loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    loop.exec();
    return cond();
}

}  // namespace telvaro::testkit
