/*
 * Sends crash and support mail on one worker thread at a time and reports the outcome through the
 * finished signal on the mailer's own thread. Start refuses while a worker is still joinable. The
 * queued completion joins that worker, which makes the next Start possible. A pipe made in the
 * constructor lets the destructor cut a running send short before it joins.
 */
#include "telvaro/maintenance/NCrashMailer.h"

#include <fcntl.h>
#include <unistd.h>

#include <QMetaObject>
#include <QtGlobal>

#include "telvaro/maintenance/crash_report.h"
#include "telvaro/platform/strings/strings.h"

namespace telvaro::maintenance {

// Empty when EMAIL is unset or holds only blanks.
QString copy_default_mail_address() {
    return qEnvironmentVariable("EMAIL").trimmed();
}

NCrashMailer::NCrashMailer(QObject* parent) : QObject(parent) {
    // When the pipe cannot be made, both ends stay -1. The client then runs without a cancel
    // descriptor, and the destructor's join waits out the client's own time-outs.
    if (::pipe2(cancel_, O_CLOEXEC | O_NONBLOCK) != 0) cancel_[0] = cancel_[1] = -1;
}

NCrashMailer::~NCrashMailer() {
    if (worker_.joinable()) {
        if (cancel_[1] >= 0) {
            // Any byte makes the read end readable, which ends the client's current wait.
            const char byte = 'c';
            [[maybe_unused]] ssize_t n = ::write(cancel_[1], &byte, 1);
        }
        worker_.join();
    }
    for (int fd : cancel_)
        if (fd >= 0) ::close(fd);
}

bool NCrashMailer::SendCrash(const QString& sender, const QString& comment) {
    MailRequest r;
    r.crash = true;
    r.sender = sender;
    r.comment = comment;
    return Start(std::move(r));
}

bool NCrashMailer::SendSupport(const QString& sender, const QString& subject,
                               const QString& message, bool attachLog) {
    MailRequest r;
    r.attachLog = attachLog;
    r.sender = sender;
    r.subject = subject;
    r.comment = message;
    return Start(std::move(r));
}

bool NCrashMailer::Start(MailRequest request) {
    if (worker_.joinable()) return false;
    request.crashLog = CrashLogPath();
    worker_ = std::thread([this, request = std::move(request), endpoint = BuiltMailEndpoint(),
                           timeouts = timeouts_, cancelFd = cancel_[0]] {
        CSMTPClient client(endpoint, timeouts, cancelFd);
        const bool ok = client.Send(request);
        // Runs on the thread of the mailer object, which also reads the string table; dropped
        // when the mailer is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, ok, failure = client.Failure()] {
                worker_.join();
                QString message =
                    ok ? strings::Localized(QStringLiteral("MailSent")) : MailFailureText(failure);
                if (message.isEmpty())
                    message = strings::Localized(QStringLiteral("MailNotSentAtAll"));
                emit finished(ok, message);
            },
            Qt::QueuedConnection);
    });
    return true;
}

}  // namespace telvaro::maintenance
