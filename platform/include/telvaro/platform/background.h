// Work that may block (disk, PAM, a slow device) runs on a thread of its own; its result comes
// back on the context's thread. Header-only so that the Qt-free platform library stays so:
// only callers that already use Qt include it.
#pragma once

#include <QObject>
#include <QThread>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace telvaro::platform {

// `work()` runs on a new thread; `done(result)` then runs queued on `context`'s thread, and not
// at all once `context` is gone. The thread deletes itself when it has finished.
template <typename Work, typename Done>
void RunInBackground(QObject* context, Work work, Done done) {
    using Result = std::invoke_result_t<Work&>;
    auto result = std::make_shared<std::optional<Result>>();
    QThread* thread =
        QThread::create([work = std::move(work), result]() mutable { result->emplace(work()); });
    QObject::connect(thread, &QThread::finished, context,
                     [result, done = std::move(done)]() mutable {
                         if (*result) done(std::move(**result));
                     });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

}  // namespace telvaro::platform
