/*
 * Sends one multipart mail over plain SMTP on a single non-blocking socket. Send opens the
 * connection and walks the greeting, HELO, MAIL FROM, RCPT TO and DATA steps. It then streams the
 * headers, the text part and an optional crash-log attachment, and ends with a lone "." and QUIT.
 * Every wait goes through Wait, which polls the socket together with an optional cancel descriptor
 * until a deadline. Failures end in Fail, which closes the socket and keeps only the first failure
 * key. in_ carries received bytes from one Receive call to the next, and replyCode_ and reply_
 * hold the latest reply for Expect.
 */
#include "telvaro/maintenance/smtp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDateTime>
#include <QtGlobal>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "mail_compose.h"
#include "telvaro/maintenance/crash_report.h"
#include "telvaro/platform/built_setting.h"
#include "telvaro/platform/strings/strings.h"

namespace telvaro::maintenance {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes that may pile up in in_ without a newline before the peer is judged not to speak SMTP.
constexpr std::size_t kMaxReplyLine = 4096;  // RFC 5321 allows 512; be lenient, not unbounded
// Lines one multi-line reply may have before it is rejected as not SMTP.
constexpr int kMaxReplyLines = 100;
// Characters of server reply text kept in reply_ for the failure message.
constexpr int kMaxShownReply = 300;

// Decodes the bytes as UTF-8 and drops every character of category Other_Control, such as CR, tab
// or BEL, so reply text shown to the user holds none of them.
QString Plain(const QByteArray& text) {
    QString s = QString::fromUtf8(text);
    QString out;
    for (QChar c : s)
        if (c.category() != QChar::Other_Control) out += c;
    return out;
}

}  // namespace

// An empty key means no failure and yields an empty string. Otherwise the key's localized text
// gets up to two arguments and is wrapped in MailNotSent. For example, with "MailNotSent = Not
// sent, because %1" and "MailRefused = it said <%1>", the reply "421 %2 busy" gives "Not sent,
// because it said <421 %2 busy>".
QString MailFailureText(const MailFailure& failure) {
    if (failure.key.isEmpty()) return {};
    QString why = strings::Localized(failure.key);
    // One call fills every placeholder: a server's "%2" in its reply stays as it came.
    if (failure.args.size() == 1)
        why = why.arg(failure.args[0]);
    else if (failure.args.size() >= 2)
        why = why.arg(failure.args[0], failure.args[1]);
    return strings::Localized(QStringLiteral("MailNotSent")).arg(why);
}

// The port is taken from TELVARO_SMTP_PORT when it parses into 1..65535. Otherwise the build
// constant is parsed, and if that also fails, 25 is used. For example, "70000" parses but is out
// of range, so the build's port is used.
MailEndpoint BuiltMailEndpoint() {
    MailEndpoint e;
    e.host = platform::BuiltSetting("TELVARO_SMTP_HOST", TELVARO_SMTP_HOST).toStdString();
    bool ok = false;
    int port = qEnvironmentVariable("TELVARO_SMTP_PORT").toInt(&ok);
    if (!ok || port <= 0 || port > 65535) port = QByteArray(TELVARO_SMTP_PORT).toInt(&ok);
    // ok is reassigned by the second parse only when the environment value was rejected, so a
    // valid environment port keeps ok true here.
    e.port = static_cast<std::uint16_t>(ok && port > 0 && port <= 65535 ? port : 25);
    e.mailbox = platform::BuiltSetting("TELVARO_SUPPORT_MAILBOX", TELVARO_SUPPORT_MAILBOX);
    return e;
}

// A negative cancelFd makes Wait poll the socket alone, with no way to cancel.
CSMTPClient::CSMTPClient(MailEndpoint endpoint, SmtpTimeouts timeouts, int cancelFd)
    : endpoint_(std::move(endpoint)), timeouts_(timeouts), cancelFd_(cancelFd) {}

// Closes a socket that a failed or abandoned Send left open.
CSMTPClient::~CSMTPClient() {
    Close();
}

// failure_ is cleared first because Fail keeps only the first key, so a previous mail's reason
// would otherwise hide this one's. The steps run in order and stop at the first false. The
// attachment is added only for crash mail or when attachLog is set.
bool CSMTPClient::Send(const MailRequest& request) {
    failure_ = {};
    const QByteArray sender = mail::Sender(request.sender);
    const QString comment =
        request.comment.isEmpty() ? QStringLiteral("No user comments") : request.comment;
    if (!SendEnvelope(request.crash, sender, request.subject)) return false;
    if (!SendTextPart(comment)) return false;
    if ((request.crash || request.attachLog) && !AttachCrashLog(request.crashLog)) return false;
    return SendEnd();
}

// The greeting and the HELO, MAIL FROM and RCPT TO replies must be of class 2. DATA must get class
// 3 (354) before any header bytes go out.
bool CSMTPClient::SendEnvelope(bool crash, const QByteArray& sender, const QString& subject) {
    if (!Open(endpoint_.host, endpoint_.port)) return false;
    if (!Receive() || !Expect(2)) return false;
    if (!SendCommand("HELO", "helo", 2)) return false;
    if (!SendCommand("MAIL FROM:", "<" + sender + ">", 2)) return false;
    if (!SendCommand("RCPT TO:", "<" + endpoint_.mailbox + ">", 2)) return false;
    if (!SendCommand("DATA", {}, 3)) return false;
    return SendData(
        mail::Headers(crash, sender, subject, endpoint_.mailbox, QDateTime::currentDateTimeUtc()));
}

// The text part carries a data block stamped with the current UTC time.
bool CSMTPClient::SendTextPart(const QString& comment) {
    return SendData(mail::TextPart(comment, mail::DataBlock(QDateTime::currentDateTimeUtc())));
}

// A log that cannot be opened is not an error: the mail goes out without an attachment. Only the
// last report in the log, as ReadLastCrashReport picks it, is attached.
bool CSMTPClient::AttachCrashLog(const std::filesystem::path& log) {
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // no crash log: nothing to attach
    const std::string report = ReadLastCrashReport(fd);
    ::close(fd);
    return SendData(mail::AttachmentPart(QByteArray::fromStdString(report)));
}

bool CSMTPClient::SendEnd() {
    // The terminating "." goes out through SendRaw, not SendData, so it reaches the server as the
    // bare end-of-data line.
    if (!SendData(mail::End()) || !SendRaw(".\r\n")) return false;
    // A class-2 reply here means the server accepted the message.
    if (!Receive() || !Expect(2)) return false;
    // The server has taken the mail; a failed goodbye must not make the user send it twice.
    if (SendRaw("QUIT\r\n")) Receive();
    Close();
    // A failed QUIT or its reply may have set failure_ through Fail. It is cleared so that a sent
    // mail carries no stale reason.
    failure_ = {};
    return true;
}

bool CSMTPClient::SendCommand(const char* word, const QByteArray& argument, int replyClass) {
    QByteArray line(word);
    if (!argument.isEmpty()) line += ' ' + argument;
    return SendRaw(line + "\r\n") && Receive() && Expect(replyClass);
}

// All message content after DATA passes through mail::DotStuffed before it is sent.
bool CSMTPClient::SendData(const QByteArray& lines) {
    return SendRaw(mail::DotStuffed(lines));
}

// Loops over partial sends until every byte is out. MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE.
bool CSMTPClient::SendRaw(const QByteArray& bytes) {
    if (sock_ < 0) return Fail("MailNoConnection");
    const char* p = bytes.constData();
    std::size_t left = static_cast<std::size_t>(bytes.size());
    auto deadline = Clock::now() + timeouts_.reply;
    while (left > 0) {
        ssize_t n = ::send(sock_, p, left, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            // The deadline restarts after each bit of progress, so the reply time-out limits a
            // stall, not the whole transfer.
            deadline = Clock::now() + timeouts_.reply;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int w = Wait(POLLOUT, deadline);
            // A negative Wait result means cancellation or a poll failure that Wait has already
            // recorded in failure_, so no new key is given.
            if (w < 0) return Fail(nullptr);
            if (w == 0) return Fail("MailStalled");
            continue;
        }
        return Fail("MailLost", {QString::fromLocal8Bit(std::strerror(errno))});
    }
    return true;
}

// Reads one whole reply, which may span several lines, under a single deadline. For
// "220-first\r\n220-second\r\n220 ready\r\n", replyCode_ becomes 220 and reply_ becomes "220-first
// 220-second 220 ready". Bytes after the final line stay in in_ for the next call.
bool CSMTPClient::Receive() {
    const auto deadline = Clock::now() + timeouts_.reply;
    replyCode_ = 0;
    reply_.clear();
    for (int lines = 0; lines < kMaxReplyLines; ++lines) {
        std::size_t eol;
        while ((eol = in_.find('\n')) == std::string::npos) {
            // The check happens before each wait, so an overlong partial line fails only once more
            // bytes arrive and still hold no newline.
            if (in_.size() > kMaxReplyLine) return Fail("MailNotSmtp");
            const int w = Wait(POLLIN, deadline);
            if (w < 0) return Fail(nullptr);
            if (w == 0) return Fail("MailNoAnswer");
            char buf[2048];
            const ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
            if (n == 0) return Fail("MailClosed");
            if (n < 0) {
                // EAGAIN after a readable poll simply waits again under the same deadline.
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return Fail("MailLost", {QString::fromLocal8Bit(std::strerror(errno))});
            }
            in_.append(buf, static_cast<std::size_t>(n));
        }
        std::string line = in_.substr(0, eol);
        // Removes the line and its LF from in_, and the next step drops an optional CR. A bare
        // "\n" line end is accepted.
        in_.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool digits = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                            std::isdigit(static_cast<unsigned char>(line[1])) &&
                            std::isdigit(static_cast<unsigned char>(line[2]));
        // Each line needs three digits, then either nothing, a space or a dash. "HTTP/1.1 400 Bad
        // Request" fails the digit test and ends in MailNotSmtp.
        if (!digits || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
            return Fail("MailNotSmtp");
        const int code = std::stoi(line.substr(0, 3));
        // The code comes from the first line only. Codes on continuation lines are not compared
        // with it.
        if (replyCode_ == 0) replyCode_ = code;
        // Lines are appended while reply_ is under 300 characters, and each line is clipped to
        // 300, so reply_ may end up nearly 600 characters long.
        if (reply_.size() < kMaxShownReply) {
            if (!reply_.isEmpty()) reply_ += ' ';
            reply_ += Plain(QByteArray::fromStdString(line)).left(kMaxShownReply);
        }
        // A bare code or a code followed by a space ends the reply. A dash means more lines
        // follow.
        if (line.size() == 3 || line[3] == ' ') return true;
    }
    // Reached after kMaxReplyLines continuation lines with no final line.
    return Fail("MailNotSmtp");
}

// On a mismatch, the cleaned reply text becomes MailRefused's argument, so the user sees the
// server's own words.
bool CSMTPClient::Expect(int replyClass) {
    if (ReplyClass() == replyClass) return true;
    return Fail("MailRefused", {reply_});
}

bool CSMTPClient::Open(const std::string& host, std::uint16_t port) {
    // Closing any earlier socket and clearing in_ keeps leftover bytes of an old connection from
    // being read as this server's greeting.
    Close();
    in_.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV makes the port string a number that needs no service lookup.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const QString name = QString::fromStdString(host);
    // An empty host or a failed lookup gives MailNotFound, with the host name as given.
    if (host.empty() || getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list)
        return Fail("MailNotFound", {name});
    int lastError = ETIMEDOUT;
    // Tries each resolved address in turn and keeps the first socket that connects. A refused or
    // timed-out address moves on to the next one.
    for (addrinfo* a = list; a; a = a->ai_next) {
        const int s =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            lastError = errno;
            continue;
        }
        const int rc = ConnectWithTimeout(s, a->ai_addr, a->ai_addrlen);
        if (rc == 0) {
            sock_ = s;
            break;
        }
        // -2 is kept apart from errno values so that cancellation stops the loop and skips
        // MailUnreachable.
        lastError = rc == -2 ? -2 : errno;
        ::close(s);
        if (lastError == -2) break;  // cancelled, or the wait itself failed
    }
    freeaddrinfo(list);
    if (sock_ >= 0) return true;
    if (lastError == -2) return Fail(nullptr);
    // Reports the error of the last address tried, for example ECONNREFUSED when nothing listens
    // on the port.
    return Fail("MailUnreachable", {name, QString::fromLocal8Bit(std::strerror(lastError))});
}

// 0 connected, -1 failed (errno set), -2 cancelled.
int CSMTPClient::ConnectWithTimeout(int sock, const sockaddr* address, socklen_t length) {
    // A non-blocking connect usually returns EINPROGRESS. An immediate success is possible and is
    // reported as 0.
    if (::connect(sock, address, length) == 0) return 0;
    if (errno != EINPROGRESS) return -1;
    // Wait polls sock_, so the candidate socket stands in for it during the wait and the old value
    // is put back afterwards.
    const int saved = sock_;
    sock_ = sock;
    const int w = Wait(POLLOUT, Clock::now() + timeouts_.connect);
    sock_ = saved;
    if (w < 0) return -2;
    if (w == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Once the socket is writable, SO_ERROR tells whether the connect succeeded or which errno it
    // failed with.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// Returns 1 when the socket is ready, 0 when the deadline passes, and -1 on cancellation or a poll
// error. In the -1 case it records a key only if none is set yet.
int CSMTPClient::Wait(short events, Clock::time_point deadline) {
    for (;;) {
        pollfd fds[2] = {{sock_, events, 0}, {cancelFd_, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        // The poll time-out is capped at one hour to fit an int. The loop then recomputes what is
        // left, so long deadlines still hold.
        const int n = ::poll(fds, cancelFd_ >= 0 ? 2 : 1,
                             static_cast<int>(std::min<long long>(left, 1000 * 60 * 60)));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (failure_.key.isEmpty())
                failure_ = {QStringLiteral("MailWaitFailed"),
                            {QString::fromLocal8Bit(std::strerror(errno))}};
            return -1;
        }
        if (n == 0) continue;
        // A readable cancel descriptor wins over a ready socket in the same round.
        if (cancelFd_ >= 0 && fds[1].revents) {
            if (failure_.key.isEmpty()) failure_ = {QStringLiteral("MailCancelled"), {}};
            return -1;
        }
        if (fds[0].revents) return 1;  // errors and hang-ups show in the following recv or send
    }
}

void CSMTPClient::Close() {
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
}

// Always returns false, so callers can write "return Fail(...)". A null key adds no reason and
// relies on the one Wait already recorded.
bool CSMTPClient::Fail(const char* key, const QStringList& args) {
    Close();
    if (failure_.key.isEmpty() && key != nullptr) failure_ = {QString::fromLatin1(key), args};
    return false;
}

}  // namespace telvaro::maintenance
