// Crash and support mail as the windows send it: delivered to aiosmtpd on loopback and parsed there
// by Python's email package, and against scripted servers for what aiosmtpd does not do.
#include "telvaro/maintenance/NCrashMailer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTimer>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telvaro/maintenance/crash_report.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/testkit/smtp_sink.h"
#include "telvaro/testkit/testkit.h"

namespace fs = std::filesystem;
namespace tk = telvaro::testkit;
using telvaro::maintenance::NCrashMailer;
using telvaro::maintenance::SmtpTimeouts;
using namespace std::chrono_literals;

namespace {

// Must match the mailbox in the RCPT TO lines that the scripted dialogues expect.
const char kMailbox[] = "support@telvaro.test";
const std::string kSep = "**********";

// finished stays false when start refused the send or no finished signal came before the time-out.
struct Outcome {
    bool finished = false;
    bool ok = false;
    QString message;
};

// Sends through `start` and runs the event loop until `finished`, counting timer ticks meanwhile.
Outcome SendAndWait(NCrashMailer& mailer, const std::function<bool()>& start, int* ticks = nullptr,
                    int timeoutMs = 30000) {
    // The spy exists before start runs, so a finished signal emitted early is still counted.
    QSignalSpy spy(&mailer, &NCrashMailer::finished);
    QTimer tick;
    int n = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++n; });
    // Ticks every 50 ms count event-loop turns during the send, which shows whether the loop kept
    // running.
    tick.start(50);
    Outcome o;
    if (!start()) return o;
    // Only a single finished emission counts. Its arguments are the success flag and the message
    // text.
    if (spy.wait(timeoutMs) && spy.size() == 1) {
        o.finished = true;
        o.ok = spy.at(0).at(0).toBool();
        o.message = spy.at(0).at(1).toString();
    }
    if (ticks) *ticks = n;
    return o;
}

// Points the crash log under a temporary state directory and the mail endpoint at loopback.
// CrashLogPath is read only after XDG_STATE_HOME is set.
class MailerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
        setenv("TELVARO_SMTP_HOST", "127.0.0.1", 1);
        setenv("TELVARO_SUPPORT_MAILBOX", kMailbox, 1);
        log_ = telvaro::maintenance::CrashLogPath();
        fs::create_directories(log_.parent_path());
    }
    // Also clears TELVARO_SMTP_PORT, which UsePort may have set, so the next test starts from the
    // build's defaults.
    void TearDown() override {
        for (const char* v : {"XDG_STATE_HOME", "TELVARO_SMTP_HOST", "TELVARO_SMTP_PORT",
                              "TELVARO_SUPPORT_MAILBOX"})
            unsetenv(v);
    }
    void UsePort(int port) { setenv("TELVARO_SMTP_PORT", std::to_string(port).c_str(), 1); }
    void WriteLog(const std::string& text) { std::ofstream(log_, std::ios::binary) << text; }

    tk::TempDir dir_;
    fs::path log_;
};

// aiosmtpd with a handler that parses each mail (the test kit's SMTP sink).
class SinkTest : public MailerTest {
  protected:
    void SetUp() override {
        MailerTest::SetUp();
        // Skipped rather than failed when the system Python that runs aiosmtpd is absent.
        if (!fs::exists(TELVARO_SYSTEM_PYTHON)) GTEST_SKIP() << "no " TELVARO_SYSTEM_PYTHON;
        port_ = tk::FreeTcpPort();
        UsePort(port_);
        sink_ = std::make_unique<tk::SmtpSink>(port_, dir_ / "mails", dir_ / "sink.log");
        // The sink's log is printed when it did not come up.
        ASSERT_TRUE(sink_->ready()) << sink_->log();
    }

    // The n-th mail the sink took (1-based), parsed.
    QJsonObject Mail(int n) {
        // The sink writes one JSON file per accepted mail, numbered from 1 in arrival order. The
        // wait allows 10 s for it to appear.
        const fs::path file = dir_ / "mails" / ("mail-" + std::to_string(n) + ".json");
        EXPECT_TRUE(tk::WaitFor([&] { return fs::exists(file); }, 10s))
            << tk::ReadFile(dir_ / "sink.log");
        return QJsonDocument::fromJson(QByteArray::fromStdString(tk::ReadFile(file))).object();
    }

    int port_ = 0;
    std::unique_ptr<tk::SmtpSink> sink_;
};

QStringList HeaderNames(const QJsonObject& mail) {
    QStringList names;
    // Headers arrive as [name, value] pairs in the order the mail holds them.
    for (const QJsonValue& h : mail["headers"].toArray()) names << h.toArray()[0].toString();
    return names;
}

// Finds the first header with this name, ignoring case, and returns its value trimmed.
QString Header(const QJsonObject& mail, const QString& name) {
    for (const QJsonValue& h : mail["headers"].toArray())
        if (h.toArray()[0].toString().compare(name, Qt::CaseInsensitive) == 0)
            return h.toArray()[1].toString().trimmed();
    return {};
}

QString UnameLine() {
    utsname un{};
    uname(&un);
    // Must match the OS line that the mail's data block writes.
    return QStringLiteral("OS version: %1 %2").arg(un.sysname, un.release);
}

// Every mail: one recipient, exactly the headers we write, a well-formed multipart/mixed whose text
// part is UTF-8 quoted-printable and holds the data block.
void ExpectWellFormed(const QJsonObject& mail) {
    EXPECT_EQ(mail["rcpt_tos"].toArray(), QJsonArray{kMailbox});
    // Compares the header names and their order exactly, so an injected header such as Bcc would
    // fail here.
    EXPECT_EQ(HeaderNames(mail),
              (QStringList{"From", "Subject", "To", "Date", "MIME-Version", "Content-type"}));
    EXPECT_EQ(Header(mail, "To"), kMailbox);
    EXPECT_TRUE(mail["date_ok"].toBool());
    EXPECT_EQ(mail["content_type"].toString(), "multipart/mixed");
    EXPECT_EQ(mail["boundary"].toString(), "simple_boundary");
    EXPECT_TRUE(mail["defects"].toArray().isEmpty()) << mail["raw"].toString().toStdString();
    const QJsonObject text = mail["parts"].toArray()[0].toObject();
    EXPECT_EQ(text["charset"].toString(), "utf-8");
    EXPECT_EQ(text["cte"].toString(), "quoted-printable");
    EXPECT_EQ(text["filename"].toString(), "");
    const QString body = text["text"].toString();
    EXPECT_TRUE(body.contains("\n=================================\nDate: ")) << body.toStdString();
    EXPECT_TRUE(body.contains(UnameLine() + "\nTelvaro version: ")) << body.toStdString();
    // 998 bytes is SMTP's largest line length without the CRLF, checked on the raw message.
    for (const QString& line : mail["raw"].toString().split("\r\n"))
        EXPECT_LE(line.toUtf8().size(), 998);
}

// The last report of a log whose earlier report lies outside the reading window.
std::string TwoReportLog(std::string* last) {
    std::string earlier = "\n" + kSep + "\n\nearlier\nBinary Images Description:\n";
    while (earlier.size() < 20000) earlier += "7f00-7f01 r-xp 00000000 00:00 0 /usr/lib/libx.so\n";
    *last = kSep + "\n\nDate/Time: now\nSignal: SIGSEGV (11)\nBinary Images Description:\n" +
            "5500-5501 r-xp 00000000 08:01 42 /usr/bin/telvaro\n";
    return earlier + "\n" + *last;
}

TEST_F(SinkTest, CrashAndSupportMailsArriveWhole) {
    std::string last;
    WriteLog(TwoReportLog(&last));
    NCrashMailer mailer;
    struct Case {
        const char* name;
        std::function<bool()> send;
        const char* from;
        const char* subject;
        const char* text;
        bool attachment;
    } cases[] = {
        {"crash report", [&] { return mailer.SendCrash("user@example.org", "It froze."); },
         "user@example.org", "TL CRASH: ", "It froze.\n", true},
        {"crash report, empty fields", [&] { return mailer.SendCrash("", ""); }, "unknown_sender",
         "TL CRASH: ", "No user comments\n", true},
        {"support with the log",
         [&] { return mailer.SendSupport(" me@example.org ", "Audio", "No sound.", true); },
         "me@example.org", "TL AFS: Audio", "No sound.\n", true},
        {"support without the log",
         [&] { return mailer.SendSupport("me@example.org", "Audio", "", false); }, "me@example.org",
         "TL AFS: Audio", "No user comments\n", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = SendAndWait(mailer, c.send);
        ASSERT_TRUE(o.finished);
        EXPECT_TRUE(o.ok) << o.message.toStdString();
        const QJsonObject mail = Mail(++n);
        ExpectWellFormed(mail);
        EXPECT_EQ(mail["mail_from"].toString(), c.from);
        EXPECT_EQ(Header(mail, "From"), c.from);
        EXPECT_EQ(Header(mail, "Subject"), QString(c.subject).trimmed());
        const QJsonArray parts = mail["parts"].toArray();
        EXPECT_TRUE(parts[0].toObject()["text"].toString().startsWith(c.text));
        ASSERT_EQ(parts.size(), c.attachment ? 2 : 1);
        if (c.attachment) {
            const QJsonObject a = parts[1].toObject();
            EXPECT_EQ(a["filename"].toString(), "Telvaro_Log.txt");
            EXPECT_EQ(a["disposition"].toString(), "attachment");
            EXPECT_EQ(a["charset"].toString(), "utf-8");
            // Only the newest report is attached, not the earlier one before it.
            EXPECT_EQ(a["text"].toString().toStdString(), last);
        }
    }

    // No crash log: the report goes without an attachment.
    fs::remove(log_);
    // With no log file, the crash mail still succeeds, with the text part alone.
    const Outcome o = SendAndWait(mailer, [&] { return mailer.SendCrash("a@b.c", "x"); });
    EXPECT_TRUE(o.ok) << o.message.toStdString();
    EXPECT_EQ(Mail(++n)["parts"].toArray().size(), 1);
}

TEST_F(SinkTest, HostileTextsStayText) {
    // The log holds dot lines, a CRLF line, a lone CR and the closing MIME boundary. The
    // attachment must come back with every line end as LF and the boundary line as plain text.
    const std::string log = kSep + "\n.\r\n..x\r\nend\rnext\n--simple_boundary--\n";
    WriteLog(log);
    const QString longLine = QString(5000, QChar('w'));
    struct Case {
        const char* name;
        QString sender, subject, comment;
        QString from, wantSubject, wantText;
    } cases[] = {
        {"header in the subject", "a@b.c", "x\r\nBcc: v@w", "c", "a@b.c", "TL AFS: xBcc: v@w",
         "c\n"},
        {"command in the sender", "a@b>\r\nRCPT TO:<v@w", "s", "c", "unknown_sender", "TL AFS: s",
         "c\n"},
        {"sender with a blank", "a b@c", "s", "c", "unknown_sender", "TL AFS: s", "c\n"},
        {"dot lines", "a@b.c", "s", "one\n.\n..x\n.", "a@b.c", "TL AFS: s", "one\n.\n..x\n.\n"},
        {"line ends", "a@b.c", "s", "lf\ncrlf\r\ncr\rend", "a@b.c", "TL AFS: s",
         "lf\ncrlf\ncr\nend\n"},
        {"boundary lines", "a@b.c", "s", "--simple_boundary\n--simple_boundary--", "a@b.c",
         "TL AFS: s", "--simple_boundary\n--simple_boundary--\n"},
        {"UTF-8", "a@b.c", QString::fromUtf8("Grüße, 電話 ") + QString(40, QChar(0x00e9)),
         QString::fromUtf8("Grüße — 電話\n= =3D trailing \t"), "a@b.c",
         QString::fromUtf8("TL AFS: Grüße, 電話 ") + QString(40, QChar(0x00e9)),
         QString::fromUtf8("Grüße — 電話\n= =3D trailing \t\n")},
        {"long line", "a@b.c", "s", longLine, "a@b.c", "TL AFS: s", longLine + "\n"},
    };
    NCrashMailer mailer;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = SendAndWait(
            mailer, [&] { return mailer.SendSupport(c.sender, c.subject, c.comment, true); });
        ASSERT_TRUE(o.finished);
        EXPECT_TRUE(o.ok) << o.message.toStdString();
        const QJsonObject mail = Mail(++n);
        ExpectWellFormed(mail);
        EXPECT_EQ(mail["mail_from"].toString(), c.from);
        EXPECT_EQ(Header(mail, "Subject"), c.wantSubject);
        const QJsonArray parts = mail["parts"].toArray();
        ASSERT_EQ(parts.size(), 2);
        EXPECT_TRUE(parts[0].toObject()["text"].toString().startsWith(c.wantText))
            << parts[0].toObject()["text"].toString().toStdString();
        EXPECT_EQ(parts[1].toObject()["text"].toString().toStdString(),
                  kSep + "\n.\n..x\nend\nnext\n--simple_boundary--\n");
    }
}

// One connection served by a script: lines to say, commands to expect, pauses, the end.
class ScriptedServer {
  public:
    struct Step {
        enum Kind { Say, Expect, Pause, Data, Close, Hold } kind;
        std::string text;
        int ms = 0;
    };

    // Binding port 0 lets the kernel pick a free port, which getsockname reads back. listen runs
    // before the thread starts, so a client connecting at once is queued.
    explicit ScriptedServer(std::vector<Step> script) : script_(std::move(script)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(listen_, 1);
        thread_ = std::thread([this] { Serve(); });
    }
    // stop_ ends every Readable loop within about 50 ms, so join returns even while a step is
    // waiting on the client.
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    // "" when the client said what the script expected.
    std::string mismatch() const { return mismatch_; }

  private:
    // Polls in 50 ms slices so that stop_ is checked between them. A wait of 20000 ms is at most
    // 400 slices.
    bool Readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        for (int waited = 0; waited < ms && !stop_; waited += 50)
            if (poll(&p, 1, 50) > 0) return true;
        return false;
    }
    // Reads one byte at a time, so no byte past the newline is taken from the socket. It returns
    // false on silence or close, with line holding what arrived.
    bool ReadLine(int fd, std::string* line) {
        line->clear();
        char c;
        while (Readable(fd, 20000) && recv(fd, &c, 1, 0) == 1) {
            *line += c;
            if (c == '\n') return true;
        }
        return false;
    }
    void Serve() {
        if (!Readable(listen_, 20000)) return;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string line;
        for (const Step& s : script_) {
            if (s.kind == Step::Say) {
                send(fd, s.text.data(), s.text.size(), MSG_NOSIGNAL);
            } else if (s.kind == Step::Expect) {
                // Only the first mismatch is recorded, and the script goes on after it.
                if (!ReadLine(fd, &line) || line.rfind(s.text, 0) != 0) {
                    if (mismatch_.empty()) mismatch_ = "wanted " + s.text + ", got " + line;
                }
            } else if (s.kind == Step::Pause) {
                std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
            } else if (s.kind == Step::Data) {
                while (ReadLine(fd, &line) && line != ".\r\n") {
                }
            } else if (s.kind == Step::Close) {
                break;
            } else if (s.kind == Step::Hold) {
                char buf[256];
                while (Readable(fd, 20000) && recv(fd, buf, sizeof buf, 0) > 0) {
                }
            }
        }
        close(fd);
    }

    std::vector<Step> script_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::string mismatch_;
};

using S = ScriptedServer::Step;

std::vector<S> Dialogue(std::vector<S> greeting) {
    std::vector<S> s = std::move(greeting);
    for (S step : std::vector<S>{{S::Expect, "HELO helo\r\n"},
                                 {S::Say, "250 hi\r\n"},
                                 {S::Expect, "MAIL FROM: <a@b.c>\r\n"},
                                 {S::Say, "250 ok\r\n"},
                                 {S::Expect, "RCPT TO: <support@telvaro.test>\r\n"},
                                 {S::Say, "250 ok\r\n"},
                                 {S::Expect, "DATA\r\n"},
                                 {S::Say, "354 go\r\n"},
                                 {S::Data, ""},
                                 {S::Say, "250 queued\r\n"},
                                 {S::Expect, "QUIT\r\n"},
                                 {S::Say, "221 bye\r\n"}})
        s.push_back(step);
    return s;
}

TEST_F(MailerTest, ServerRepliesDecideTheOutcome) {
    // The common prefix up to the client's RCPT TO, on which cases with failures later in the
    // dialogue are built.
    const std::vector<S> toRcpt = {{S::Say, "220 mx\r\n"}, {S::Expect, "HELO helo\r\n"},
                                   {S::Say, "250 hi\r\n"}, {S::Expect, "MAIL FROM:"},
                                   {S::Say, "250 ok\r\n"}, {S::Expect, "RCPT TO:"}};
    auto with = [](std::vector<S> a, std::vector<S> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<S> script;
        bool ok;
        const char* says;
    } cases[] = {
        {"421 greeting",
         {{S::Say, "421 mx.test Service not available\r\n"}, {S::Hold, ""}},
         false,
         "421 mx.test Service not available"},
        {"550 at RCPT", with(toRcpt, {{S::Say, "550 5.1.1 No such user\r\n"}, {S::Hold, ""}}),
         false, "550 5.1.1 No such user"},
        {"greeting after 2 s", Dialogue({{S::Pause, "", 2000}, {S::Say, "220 mx\r\n"}}), true,
         "sent"},
        // Replies split across packets: a client that takes a line for a reply gets out of step.
        {"multi-line replies",
         with(Dialogue({{S::Say, "220-mx.test first line\r\n220-sec"},
                        {S::Pause, "", 300},
                        {S::Say, "ond line\r\n220 ready\r\n"}}),
              {}),
         true, "sent"},
        {"silence", {{S::Hold, ""}}, false, "did not answer in time"},
        {"close during DATA",
         with(toRcpt, {{S::Say, "250 ok\r\n"},
                       {S::Expect, "DATA"},
                       {S::Say, "354 go\r\n"},
                       {S::Expect, "From:"},
                       {S::Close, ""}}),
         false, "connection"},
        {"not SMTP", {{S::Say, "HTTP/1.1 400 Bad Request\r\n"}, {S::Hold, ""}}, false, "not SMTP"},
    };
    // The multi-line case also answers HELO in three lines.
    for (S& s : cases[3].script)
        if (s.kind == S::Say && s.text == "250 hi\r\n")
            s.text = "250-mx.test\r\n250-8BITMIME\r\n250 HELP\r\n";

    // The loop before this one rewrites cases[3], the multi-line case, to answer HELO in three
    // lines, so reordering the cases changes which script it alters.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        UsePort(server.port());
        NCrashMailer mailer;
        // A 3 s reply time-out makes the silent server fail at about 3 s while still allowing the
        // 2 s delayed greeting.
        mailer.SetTimeouts({.connect = 5000ms, .reply = 3000ms});
        int ticks = 0;
        const Outcome o = SendAndWait(
            mailer, [&] { return mailer.SendSupport("a@b.c", "s", "m", false); }, &ticks);
        ASSERT_TRUE(o.finished);
        EXPECT_EQ(o.ok, c.ok) << o.message.toStdString();
        // The expected phrases are parts of the default string table's messages, or the server's
        // own reply text.
        EXPECT_TRUE(o.message.contains(c.says)) << o.message.toStdString();
        if (c.ok) {
            EXPECT_EQ(server.mismatch(), "");
        }
        // The event loop ran all along: a window would have stayed responsive.
        if (std::string(c.name) == "greeting after 2 s") {
            // Over the 2 s pause, 50 ms ticks should number about 40. More than 10 shows that the
            // send did not block the event loop.
            EXPECT_GT(ticks, 10);
        }
    }
}

// The reason inside the message is the string table's text like the message around it, and a
// server's own words are shown as they came.
TEST_F(MailerTest, TheReasonComesFromTheStringTable) {
    // The global string table is replaced for this test and restored at the end, so later tests
    // see the defaults.
    const telvaro::strings::StringTable saved = telvaro::strings::Table();
    telvaro::strings::StringTable table = saved;
    table.Parse(
        "MailNotSent = Not sent, because %1\nMailRefused = it said <%1>\n"
        "MailNoAnswer = it kept silent\n");
    telvaro::strings::SetTable(table);
    const struct {
        std::vector<S> script;
        const char* message;
    } cases[] = {
        {{{S::Say, "421 %2 busy\r\n"}, {S::Hold, ""}}, "Not sent, because it said <421 %2 busy>"},
        {{{S::Hold, ""}}, "Not sent, because it kept silent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ScriptedServer server(c.script);
        UsePort(server.port());
        NCrashMailer mailer;
        // A 1 s reply time-out keeps the silent case short.
        mailer.SetTimeouts({.connect = 5000ms, .reply = 1000ms});
        const Outcome o =
            SendAndWait(mailer, [&] { return mailer.SendSupport("a@b.c", "s", "m", false); });
        ASSERT_TRUE(o.finished);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.message.toStdString(), c.message);
    }
    telvaro::strings::SetTable(saved);
}

TEST_F(MailerTest, NoServerMeansFailure) {
    // Nothing listens on this port.
    UsePort(tk::FreeTcpPort());
    NCrashMailer mailer;
    Outcome o = SendAndWait(mailer, [&] { return mailer.SendCrash("a@b.c", "x"); });
    ASSERT_TRUE(o.finished);
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.message.contains("could not be reached")) << o.message.toStdString();

    // The build's own endpoint lies under .invalid unless a real one was configured.
    unsetenv("TELVARO_SMTP_HOST");
    unsetenv("TELVARO_SMTP_PORT");
    const std::string host = telvaro::maintenance::BuiltMailEndpoint().host;
    // Skipped when the build names a real mail server, because sending to it from a test would
    // reach that server.
    if (!host.ends_with(".invalid")) GTEST_SKIP() << "built with a real mail server";
    o = SendAndWait(mailer, [&] { return mailer.SendCrash("a@b.c", "x"); });
    ASSERT_TRUE(o.finished);
    EXPECT_FALSE(o.ok);
    // A host under .invalid fails the lookup, and the message must name that host.
    EXPECT_TRUE(o.message.contains(QString::fromStdString(host))) << o.message.toStdString();
}

TEST_F(MailerTest, ClosingTheWindowMidwayCancels) {
    // The server holds the connection open without ever greeting, so the send is still in progress
    // when the mailer is destroyed.
    ScriptedServer server({{S::Hold, ""}});
    UsePort(server.port());
    bool emitted = false;
    {
        NCrashMailer mailer;
        QObject::connect(&mailer, &NCrashMailer::finished, [&] { emitted = true; });
        ASSERT_TRUE(mailer.SendCrash("a@b.c", "x"));
        EXPECT_TRUE(mailer.IsSending());
        // A second send while one is in flight is refused and returns false.
        EXPECT_FALSE(mailer.SendCrash("a@b.c", "again")) << "one mail at a time";
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }  // the default time-outs are far longer than this test may take
    // Runs any events queued around the destruction, so a late finished emission would still be
    // seen by the check below.
    QCoreApplication::processEvents();
    EXPECT_FALSE(emitted);
}

}  // namespace
