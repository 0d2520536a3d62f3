// A small SMTP client for the crash and support mail: plain SMTP to the maker's server, no login
// and no TLS. It blocks, so it runs off the GUI thread (NCrashMailer does that); every wait has a
// time-out and can be cut short through a cancel descriptor.
#pragma once

#include <sys/socket.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace telvaro::maintenance {

// Where the mail goes: build settings TELVARO_SMTP_HOST, TELVARO_SMTP_PORT and
// TELVARO_SUPPORT_MAILBOX, each replaced by an environment variable of the same name (for tests).
struct MailEndpoint {
    std::string host;
    std::uint16_t port = 25;
    QByteArray mailbox;
};
MailEndpoint BuiltMailEndpoint();

struct SmtpTimeouts {
    std::chrono::milliseconds connect{30000};  // resolving excluded
    std::chrono::milliseconds reply{60000};    // each whole reply, and each stalled send
};

struct MailRequest {
    bool crash = false;      // "TL CRASH: " and always the log; else "TL AFS: "
    bool attachLog = false;  // support request: attach the last crash report
    QString sender;          // empty: "unknown_sender"
    QString subject;
    QString comment;                 // empty: "No user comments"
    std::filesystem::path crashLog;  // a missing file means no attachment
};

// Why a mail was not sent: a key of the string table and what fills its %1 and %2; no key when
// nothing failed. Kept as a key so that the mailer's thread never reads the table.
struct MailFailure {
    QString key;
    QStringList args;
};
// "MailNotSent" with the failure's own text as its reason. Main thread: reads the string table.
QString MailFailureText(const MailFailure& failure);

class CSMTPClient {
  public:
    // `cancelFd`, when not -1, ends any wait as soon as it becomes readable.
    explicit CSMTPClient(MailEndpoint endpoint, SmtpTimeouts timeouts = {}, int cancelFd = -1);
    virtual ~CSMTPClient();
    CSMTPClient(const CSMTPClient&) = delete;
    CSMTPClient& operator=(const CSMTPClient&) = delete;

    // One whole mail; true once the server accepted it. On failure Failure() says why.
    bool Send(const MailRequest& request);
    const MailFailure& Failure() const { return failure_; }
    // Failure() as text (main thread).
    QString Error() const { return MailFailureText(failure_); }

  private:
    bool SendEnvelope(bool crash, const QByteArray& sender, const QString& subject);
    bool SendTextPart(const QString& comment);
    bool AttachCrashLog(const std::filesystem::path& log);
    bool SendEnd();

    bool SendCommand(const char* word, const QByteArray& argument, int replyClass);
    bool SendData(const QByteArray& lines);  // dot-stuffed on the way
    bool SendRaw(const QByteArray& bytes);
    // Reads one reply (all its "NNN-" lines) into reply_ within the reply time-out.
    bool Receive();
    int ReplyClass() const { return replyCode_ / 100; }
    bool Expect(int replyClass);

    bool Open(const std::string& host, std::uint16_t port);
    int ConnectWithTimeout(int sock, const sockaddr* address, socklen_t length);
    // 1 ready, 0 timed out, -1 cancelled or failed (failure_ set, the socket left open).
    int Wait(short events, std::chrono::steady_clock::time_point deadline);
    void Close();
    // Closes the connection and keeps the first reason given (none keeps failure_).
    bool Fail(const char* key, const QStringList& args = {});

    MailEndpoint endpoint_;
    SmtpTimeouts timeouts_;
    int cancelFd_;
    int sock_ = -1;
    std::string in_;  // received bytes not yet taken as reply lines
    int replyCode_ = 0;
    QString reply_;  // the last reply's text, control characters removed
    MailFailure failure_;
};

}  // namespace telvaro::maintenance
