// What the crash and support windows call to mail: the mail goes out on a thread of its own, so the
// window stays responsive, and the outcome comes back as `finished` on the mailer's thread.
#pragma once

#include <QObject>
#include <QString>

#include <thread>

#include "telvaro/maintenance/smtp_client.h"

namespace telvaro::maintenance {

// The address to pre-fill as the sender: $EMAIL, else empty.
QString copy_default_mail_address();

class NCrashMailer : public QObject {
    Q_OBJECT

  public:
    explicit NCrashMailer(QObject* parent = nullptr);
    // Cancels a mail on its way and waits for its thread; `finished` is then not emitted.
    ~NCrashMailer() override;

    // A crash report: the comment, the data block and the last report of the crash log.
    // False (nothing started) while another mail of this mailer is on its way.
    bool SendCrash(const QString& sender, const QString& comment);
    // A support request; `attachLog` adds the last crash report.
    bool SendSupport(const QString& sender, const QString& subject, const QString& message,
                     bool attachLog);
    bool IsSending() const { return worker_.joinable(); }

    void SetTimeouts(const SmtpTimeouts& timeouts) { timeouts_ = timeouts; }

  signals:
    // `message` says what happened in a sentence for the user (plain text, not markup).
    void finished(bool ok, const QString& message);

  private:
    bool Start(MailRequest request);

    SmtpTimeouts timeouts_;
    std::thread worker_;
    int cancel_[2] = {-1, -1};
};

}  // namespace telvaro::maintenance
