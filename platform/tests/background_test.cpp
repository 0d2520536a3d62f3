/*
 * Tests RunInBackground. A job runs off the calling thread, and its result, even a move-only one,
 * is delivered on the context's thread. Nothing is delivered once the context is destroyed.
 * WaitFor runs the event loop until a predicate holds or ten seconds pass.
 */
#include "telvaro/platform/background.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSemaphore>

#include <atomic>
#include <memory>

namespace {

template <typename Pred>
bool WaitFor(Pred pred) {
    QDeadlineTimer deadline(10000);
    while (!pred() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The predicate is checked once more, so a condition met at the deadline still counts.
    return pred();
}

TEST(RunInBackground, WorkOffTheContextThreadAndItsResultBackOnIt) {
    QObject context;
    Qt::HANDLE worker = nullptr;
    Qt::HANDLE doneOn = nullptr;
    std::unique_ptr<int> got;
    // A move-only result shows it is handed over, not copied.
    telvaro::platform::RunInBackground(
        &context,
        [&worker] {
            worker = QThread::currentThreadId();
            return std::make_unique<int>(7);
        },
        [&](std::unique_ptr<int> result) {
            doneOn = QThread::currentThreadId();
            got = std::move(result);
        });
    ASSERT_TRUE(WaitFor([&] { return got != nullptr; }));
    EXPECT_EQ(*got, 7);
    EXPECT_NE(worker, QThread::currentThreadId());
    EXPECT_EQ(doneOn, QThread::currentThreadId());
}

TEST(RunInBackground, NothingComesBackOnceTheContextIsGone) {
    auto context = std::make_unique<QObject>();
    QSemaphore release;
    std::atomic<bool> ran{false};
    bool called = false;
    telvaro::platform::RunInBackground(
        context.get(),
        [&] {
            // The job blocks until the context has been deleted, so its result can only be ready
            // after the context is gone.
            release.acquire();
            ran = true;
            return 1;
        },
        [&](int) { called = true; });
    context.reset();
    release.release();
    ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
    // A later job on a live context comes back after the first thread's own delivery would have.
    QObject watcher;
    bool later = false;
    telvaro::platform::RunInBackground(
        &watcher, [] { return 0; }, [&](int) { later = true; });
    ASSERT_TRUE(WaitFor([&] { return later; }));
    // One more round runs any events still posted before checking that the first callback never
    // ran.
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

}  // namespace
