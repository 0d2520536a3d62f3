// The crash, support and update windows driven as a user drives them (offscreen): mail to aiosmtpd
// on loopback, parsed there by Python's email package; the update check against web_stub.py over
// HTTPS with a certificate authority and an Ed25519 signing key made for the run. Each window is
// also saved as a picture under <build>/Testing for a look.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "telvaro/maintenance/crash_report.h"
#include "telvaro/maintenance/upgrade/NUpgradeHandOff.h"
#include "telvaro/maintenance/upgrade/rtf_text.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/prefs/web/NHttpConnector.h"
#include "telvaro/testkit/signing_key.h"
#include "telvaro/testkit/smtp_sink.h"
#include "telvaro/testkit/test_main.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/web_stub.h"
#include "telvaro/ui/common/NQuestion.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/maintenance/NCrashLog.h"
#include "telvaro/ui/maintenance/NUpgrade.h"

namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
namespace kit = telvaro::ui;
using namespace std::chrono_literals;
using State = telvaro::maintenance::NUpgradeDownloader::State;

namespace {

// Set as the support mailbox in the environment, and expected as the only recipient of each mail.
const char kMailbox[] = "support@telvaro.test";

// Besides the normal event pass, this sends DeferredDelete events explicitly, so objects released
// with deleteLater are really deleted during the wait and QPointer conditions can turn null.
bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20000ms) {
    return tk::WaitFor(
        [&] {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            // What the windows gave up with deleteLater.
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return cond();
        },
        timeout);
}

// Pictures go to the build's Testing folder under a ui_maintenance_ prefix.
void Save(QWidget* w, const std::string& name) {
    const fs::path dir = fs::path(TELVARO_BINARY_DIR) / "Testing";
    fs::create_directories(dir);
    w->grab().save(QString::fromStdString((dir / ("ui_maintenance_" + name + ".png")).string()));
}

// The question panel shown on `window`, if any: its message, and a press of its button.
kit::NSheet* Sheet(QWidget* window) {
    // A null window, or one with no visible NSheet child, gives null. Otherwise the first visible
    // sheet is returned.
    if (window == nullptr) return nullptr;
    for (kit::NSheet* s : window->findChildren<kit::NSheet*>())
        if (s->isVisible()) return s;
    return nullptr;
}
QString SheetText(QWidget* window) {
    kit::NSheet* s = Sheet(window);
    // The message is the sheet's tag-11 label. With no sheet or no label the text is empty.
    auto* label = s ? kit::ViewWithTag<QLabel>(s, 11) : nullptr;
    return label ? label->text() : QString();
}
void PressOK(QWidget* window) {
    kit::NSheet* s = Sheet(window);
    ASSERT_NE(s, nullptr);
    // Presses the sheet's kYes button, the first one, which shows OK on the message sheets.
    kit::ViewWithTag<QAbstractButton>(s, NQuestion::kYes)->click();
}

// ---------------------------------------------------------------- crash and support windows

class MailWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without python3 the mail sink cannot run, so the whole fixture is skipped.
        if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
        // Moving the state folder into the temp folder puts CrashLogPath inside it, so the fake
        // log never touches the user's own.
        setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
        setenv("TELVARO_SMTP_HOST", "127.0.0.1", 1);
        setenv("TELVARO_SUPPORT_MAILBOX", kMailbox, 1);
        setenv("EMAIL", "pat@example.org", 1);
        const fs::path log = telvaro::maintenance::CrashLogPath();
        fs::create_directories(log.parent_path());
        // The log has a line of text before its first separator. The support test expects the
        // attachment to start at the separator, so that leading line is left out.
        std::ofstream(log) << "old\n**********\n\nDate/Time: then\nSignal: SIGSEGV (11)\n"
                              "\nBinary Images Description:\n5500-5501 r-xp 0 08:01 42 telvaro\n";
        // The port is chosen but nothing listens on it until StartSink, which is what makes the
        // crash test's first Send fail.
        port_ = tk::FreeTcpPort();
        setenv("TELVARO_SMTP_PORT", std::to_string(port_).c_str(), 1);
    }
    void TearDown() override {
        // The sink is stopped before the environment it was set up for is removed.
        sink_.reset();
        for (const char* v : {"XDG_STATE_HOME", "TELVARO_SMTP_HOST", "TELVARO_SMTP_PORT",
                              "TELVARO_SUPPORT_MAILBOX", "EMAIL"})
            unsetenv(v);
    }
    void StartSink() {
        // The sink writes each received mail as mail-N.json, numbered from 1, under the mails
        // folder.
        sink_ = std::make_unique<tk::SmtpSink>(port_, dir_ / "mails", dir_ / "sink.log");
        ASSERT_TRUE(sink_->ready()) << sink_->log();
    }
    QJsonObject Mail(int n) {
        const fs::path file = dir_ / "mails" / ("mail-" + std::to_string(n) + ".json");
        // Waits up to 10 s for the file. A missing or unparsable file gives an empty object and a
        // failed expectation, not a crash.
        EXPECT_TRUE(tk::WaitFor([&] { return fs::exists(file); }, 10s));
        return QJsonDocument::fromJson(QByteArray::fromStdString(tk::ReadFile(file))).object();
    }
    int Mails() {
        int n = 0;
        while (fs::exists(dir_ / "mails" / ("mail-" + std::to_string(n + 1) + ".json"))) ++n;
        return n;
    }
    // Headers are [name, value] pairs. Names match case-insensitively, and the value comes back
    // trimmed, or empty if the header is absent.
    static QString Header(const QJsonObject& mail, const QString& name) {
        for (const QJsonValue& h : mail["headers"].toArray())
            if (h.toArray()[0].toString().compare(name, Qt::CaseInsensitive) == 0)
                return h.toArray()[1].toString().trimmed();
        return {};
    }
    static QJsonArray Parts(const QJsonObject& mail) { return mail["parts"].toArray(); }

    tk::TempDir dir_{"telvaro-mailwnd"};
    int port_ = 0;
    std::unique_ptr<tk::SmtpSink> sink_;
};

TEST_F(MailWindows, SupportSendsWithAndWithoutTheLogAndClosesOnSuccess) {
    StartSink();
    // Both passes share one sink, so mail numbers keep counting, which is why Mail(before + 1) is
    // read.
    for (const bool attach : {true, false}) {
        SCOPED_TRACE(attach ? "with the log" : "without the log");
        // A QPointer, because on success the window deletes this object itself.
        QPointer<NCrashLog> support = new NCrashLog;
        ASSERT_TRUE(support->OpenSupport());
        QWidget* w = support->Window();
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->windowTitle(), "Ask Telvaro for Support");
        EXPECT_TRUE(kit::ViewWithTag<QLabel>(w, 10)->text().contains("makers of Telvaro."));
        EXPECT_EQ(support->EMail()->text(), "pat@example.org");
        EXPECT_FALSE(support->AttachLog()->isChecked());
        EXPECT_FALSE(support->Progress()->isVisible());
        support->Subject()->setText("No ring <b>tone</b>");
        // The line holding only a dot must survive the trip, since SMTP treats such a line
        // specially.
        support->Text()->setPlainText("It stays silent.\n.\nReally.");
        support->AttachLog()->setChecked(attach);
        if (attach) Save(w, "support");
        const int before = Mails();
        support->Button(NCrashLog::kSend)->click();
        EXPECT_TRUE(support->Progress()->isVisible());
        // While sending, progress shows and Send is disabled, so it cannot be sent twice.
        EXPECT_FALSE(support->Button(NCrashLog::kSend)->isEnabled());
        // The window closes by itself once the mail is out, and the object goes with it.
        ASSERT_TRUE(Pump([&] { return support.isNull(); }));
        const QJsonObject mail = Mail(before + 1);
        EXPECT_EQ(mail["mail_from"].toString(), "pat@example.org");
        EXPECT_EQ(mail["rcpt_tos"].toArray(), QJsonArray{kMailbox});
        // The subject gets a fixed prefix and any markup stays as typed.
        EXPECT_EQ(Header(mail, "Subject"), "TL AFS: No ring <b>tone</b>");
        const QJsonArray parts = Parts(mail);
        // Ticking the box adds the log as a second part. Without it, the mail has the text part
        // only.
        ASSERT_EQ(parts.size(), attach ? 2 : 1);
        EXPECT_TRUE(
            parts[0].toObject()["text"].toString().startsWith("It stays silent.\n.\nReally."))
            << parts[0].toObject()["text"].toString().toStdString();
        if (attach) {
            EXPECT_EQ(parts[1].toObject()["filename"].toString(), "Telvaro_Log.txt");
            EXPECT_TRUE(parts[1].toObject()["text"].toString().startsWith("**********\n"));
        }
    }
}

TEST_F(MailWindows, ACrashReportThatFailsKeepsTheWindowAndItsTextUntilItIsSent) {
    // Nothing listens yet: the first Send fails.
    NCrashLog crash;
    int closed = 0;
    QObject::connect(&crash, &NCrashLog::closed, [&] { ++closed; });
    ASSERT_TRUE(crash.OpenCrash());
    QWidget* w = crash.Window();
    EXPECT_EQ(w->windowTitle(), "Telvaro Crash Report");
    EXPECT_EQ(crash.EMail()->text(), "pat@example.org");
    // An empty address makes the sender "unknown_sender", as checked after the second send.
    crash.EMail()->setText("");
    crash.Text()->setPlainText("I pressed Hold twice.");
    Save(w, "crash");
    crash.Send(NCrashLog::kSend);
    // The failure is reported on a sheet over the same window. The typed text stays, Send is
    // enabled again and progress hides.
    ASSERT_TRUE(Pump([&] { return Sheet(w) != nullptr; }));
    EXPECT_TRUE(SheetText(w).contains("you can try again")) << SheetText(w).toStdString();
    Save(Sheet(w), "crash_failed");
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(crash.Text()->toPlainText(), "I pressed Hold twice.");
    EXPECT_TRUE(crash.Button(NCrashLog::kSend)->isEnabled());
    EXPECT_FALSE(crash.Progress()->isVisible());
    PressOK(w);
    // Dismissing the failure message does not close the window.
    EXPECT_EQ(closed, 0);

    // With the sink now listening, the same object sends again. closed fires once and the mail is
    // the first one received.
    StartSink();
    crash.Send(NCrashLog::kSend);
    ASSERT_TRUE(Pump([&] { return closed == 1; }));
    EXPECT_FALSE(w->isVisible());
    const QJsonObject mail = Mail(1);
    EXPECT_EQ(mail["mail_from"].toString(), "unknown_sender");
    // An empty subject leaves just the crash prefix.
    EXPECT_EQ(Header(mail, "Subject"), "TL CRASH:");
    const QJsonArray parts = Parts(mail);
    ASSERT_EQ(parts.size(), 2);
    EXPECT_TRUE(parts[0].toObject()["text"].toString().startsWith("I pressed Hold twice.\n"));
    EXPECT_EQ(parts[1].toObject()["filename"].toString(), "Telvaro_Log.txt");
    EXPECT_TRUE(parts[1].toObject()["text"].toString().contains("Signal: SIGSEGV (11)"));
}

TEST_F(MailWindows, DontSendAndClosingSendNothing) {
    StartSink();
    {
        NCrashLog crash;
        int closed = 0;
        QObject::connect(&crash, &NCrashLog::closed, [&] { ++closed; });
        ASSERT_TRUE(crash.OpenCrash());
        // Close sends nothing: it emits closed synchronously and hides the window.
        crash.Button(NCrashLog::kClose)->click();
        EXPECT_EQ(closed, 1);
        EXPECT_FALSE(crash.Window()->isVisible());
    }
    QPointer<NCrashLog> support = new NCrashLog;
    ASSERT_TRUE(support->OpenSupport());
    // Closing the support window's frame deletes the object without sending.
    support->Window()->close();
    ASSERT_TRUE(Pump([&] { return support.isNull(); }));
    // One more event pass, so a mail wrongly sent would have time to show up before the count.
    QApplication::processEvents();
    EXPECT_EQ(Mails(), 0);
}

// ---------------------------------------------------------------- update windows

class CapturingHandOff : public telvaro::maintenance::NUpgradeHandOff {
  public:
    // Records what would be opened or shown, instead of handing it to the desktop.
    void Open(const QUrl& url) override { opened << url.toLocalFile(); }
    void Reveal(const QString& package) override { shown << package; }
    QStringList opened, shown;
};

const char kPackage[] = "telvaro-9.0.tar.gz";

class UpdateWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        // Needs openssl to make a certificate authority, a server certificate and an Ed25519 key,
        // and python3 for the HTTPS stub.
        ASSERT_TRUE(tk::HaveProgram("openssl") && tk::HaveProgram("python3"));
        ASSERT_EQ(tk::MakeTestAuthority(dir_.path()), "");
        const QByteArray key = tk::MakeSigningKey(dir_.path(), "sign.key");
        ASSERT_FALSE(key.isEmpty()) << tk::ReadFile(dir_ / "openssl.log");
        // The update code reads the public half of the signing key, base64-encoded, from this
        // variable.
        qputenv("TELVARO_UPDATE_PUBLIC_KEY", key.toBase64());

        port_ = tk::FreeTcpPort();
        // 204800 bytes of a fixed, index-derived pattern, so the hash and the downloaded file can
        // be compared byte for byte.
        for (unsigned i = 0; i < 200 * 1024; ++i) package_ += char((i * 7919u) & 0xffu);
        QFile notes(QStringLiteral(TELVARO_TESTKIT_NOTES_DIR "/wordpad.rtf"));
        ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
        notesRtf_ = notes.readAll();
        Route("/telvaro/update/English.rtf", Bytes(notesRtf_));
        PublishGood();

        // The stub serves HTTPS on the chosen port with the server certificate and answers from
        // routes.json.
        stub_ = tk::StartWebStub(
            dir_.path(),
            {std::to_string(port_) + ":" + Path("server.pem") + ":" + Path("server.key")}, 170s);
        ASSERT_TRUE(stub_) << tk::ReadFile(dir_ / "stub.log");
        const QByteArray server = QStringLiteral("127.0.0.1:%1").arg(port_).toUtf8();
        qputenv("TELVARO_UPDATE_BASE", "https://" + server + "/telvaro/");
        qputenv("TELVARO_PACKAGE_BASE", "https://" + server + "/files");
        auto ssl = QSslConfiguration::defaultConfiguration();
        // Adding the test authority to the process-wide default SSL settings makes the stub's
        // certificate accepted by every later connection.
        ssl.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(Path("ca.pem"))));
        QSslConfiguration::setDefaultConfiguration(ssl);
        folder_ = QString::fromStdString(Path("Downloads"));
        ASSERT_TRUE(QDir().mkpath(folder_));
    }
    void TearDown() override {
        for (const char* v :
             {"TELVARO_UPDATE_PUBLIC_KEY", "TELVARO_UPDATE_BASE", "TELVARO_PACKAGE_BASE"})
            qunsetenv(v);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void Write(const std::string& name, const QByteArray& data) {
        // QSaveFile writes to a temporary file and renames on commit, so the stub never reads a
        // half-written routes.json.
        QSaveFile f(QString::fromStdString(Path(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        ASSERT_TRUE(f.commit());
    }
    QByteArray Read(const std::string& name) const {
        QFile f(QString::fromStdString(Path(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static QJsonObject Bytes(const QByteArray& data) {
        return {{"status", 200}, {"body_b64", QString::fromLatin1(data.toBase64())}};
    }
    // Each change rewrites the whole routes file, so earlier routes stay unless replaced.
    void Route(const QString& path, const QJsonValue& reply) {
        routes_[path] = reply;
        Write("routes.json", QJsonDocument(routes_).toJson());
    }
    // Publishes a version file together with a detached signature made with the run's key.
    void Publish(const QByteArray& versionFile) {
        Route("/telvaro/update/currver.tl", Bytes(versionFile));
        const QByteArray signature = tk::SignWithKey(dir_.path(), "sign.key", versionFile);
        ASSERT_FALSE(signature.isEmpty()) << tk::ReadFile(dir_ / "openssl.log");
        Route("/telvaro/update/currver.tl.sig", Bytes(signature));
    }

    // Version 9.0 and its package, sent slowly enough to show progress.
    void PublishGood() {
        const QByteArray hash =
            QCryptographicHash::hash(package_, QCryptographicHash::Sha256).toHex();
        // The version line is version:package:sha256-hex, ending in a newline.
        Publish("9.0:" + QByteArray(kPackage) + ":" + hash + "\n");
        QJsonObject slow = Bytes(package_);
        // "pace" slows the stub's body so the progress bar can be caught above zero.
        slow["pace"] = 0.02;
        Route(QStringLiteral("/files/") + kPackage, slow);
    }

    // A check started as the main window's command starts it.
    QPointer<NUpgrade> Start() {
        NUpgrade::Options options;
        options.defaults = &defaults_;
        options.handOff = &handOff_;
        QPointer<NUpgrade> up = NUpgrade::CheckForUpgradeWithProgress(options);
        EXPECT_FALSE(up.isNull());
        if (up) {
            EXPECT_TRUE(up->CheckWindow()->isVisible());
            Save(up->CheckWindow(), "update_check");
        }
        return up;
    }
    QStringList FolderEntries() const {
        // Hidden entries are included, so a partial or temporary download file counts.
        return QDir(folder_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    tk::TempDir dir_{"telvaro-updwnd"};
    telvaro::settings::UserDefaults defaults_{dir_ / "Telvaro.json"};
    CapturingHandOff handOff_;
    QJsonObject routes_;
    std::unique_ptr<tk::Process> stub_;
    int port_ = 0;
    QString folder_;
    QByteArray package_, notesRtf_;
};

TEST_F(UpdateWindows, NewerVersionThroughDetailsFolderAndDownloadToTheHandOff) {
    QPointer<NUpgrade> up = Start();
    ASSERT_TRUE(up);
    // After the check finds 9.0 newer than 0.1.0, the details window replaces the check window.
    ASSERT_TRUE(Pump([&] { return up->DetailsWindow()->isVisible(); }));
    EXPECT_FALSE(up->CheckWindow()->isVisible());
    EXPECT_EQ(up->MyVer()->text(), "0.1.0");
    EXPECT_EQ(up->NewVer()->text(), "9.0");
    // The RTF notes are shown as plain text, converted the same way RtfToText does, and cannot be
    // edited.
    EXPECT_EQ(up->Notes()->toPlainText(), telvaro::maintenance::RtfToText(notesRtf_));
    EXPECT_TRUE(up->Notes()->isReadOnly());
    EXPECT_EQ(up->DetailsWindow()->windowTitle(), "Software Update");
    Save(up->DetailsWindow(), "update_details");

    // The folder panel: window-modal on the details; a folder that holds the name is refused.
    kit::ViewWithTag<QAbstractButton>(up->DetailsWindow(), NUpgrade::kDownload)->click();
    QPointer<QFileDialog> panel = up->FolderPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(Pump([&] { return panel->isVisible(); }));
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->parentWidget(), up->DetailsWindow());
    // This folder already holds a file with the package's name, so choosing it is refused with a
    // sheet naming the package. The panel stays open and the downloader stays in Details.
    const QString holding = QString::fromStdString(Path("Holding"));
    ASSERT_TRUE(QDir().mkpath(holding));
    QFile(QDir(holding).filePath(kPackage)).open(QIODevice::WriteOnly);
    panel->setDirectory(holding);
    ASSERT_EQ(panel->selectedFiles(), QStringList{holding});
    // Invoking accept acts as the user pressing the panel's accept button.
    QMetaObject::invokeMethod(panel, "accept");
    ASSERT_TRUE(Pump([&] { return Sheet(panel) != nullptr; }));
    EXPECT_TRUE(SheetText(panel).contains(kPackage)) << SheetText(panel).toStdString();
    Save(Sheet(panel), "update_folder_refused");
    PressOK(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(up->Downloader().state(), State::Details);

    panel->setDirectory(folder_);
    QMetaObject::invokeMethod(panel, "accept");
    ASSERT_TRUE(Pump([&] { return up->DownloadWindow()->isVisible(); }));
    EXPECT_FALSE(up->DetailsWindow()->isVisible());
    EXPECT_TRUE(kit::ViewWithTag<QLabel>(up->DownloadWindow(), 14)->text().contains(kPackage));
    // Progress above zero shows the slow body really is being reported while it arrives.
    ASSERT_TRUE(Pump([&] { return up->DownloadProgress()->value() > 0; }));
    Save(up->DownloadWindow(), "update_download");

    // Downloaded, verified, handed off; the message's OK ends the check and its windows.
    ASSERT_TRUE(Pump([&] { return Sheet(up->DownloadWindow()) != nullptr; }, 40s));
    EXPECT_EQ(up->Downloader().state(), State::Downloaded);
    EXPECT_EQ(up->DownloadProgress()->value(), up->DownloadProgress()->maximum());
    EXPECT_TRUE(SheetText(up->DownloadWindow()).contains("has been downloaded"));
    Save(Sheet(up->DownloadWindow()), "update_downloaded");
    const QString package = QDir(folder_).filePath(kPackage);
    EXPECT_EQ(handOff_.opened, QStringList{package});
    EXPECT_EQ(handOff_.shown, QStringList{package});
    // Only the package is left in the folder, with no temporary file beside it.
    EXPECT_EQ(FolderEntries(), QStringList{kPackage});
    EXPECT_EQ(Read("Downloads/" + std::string(kPackage)), package_);
    PressOK(up->DownloadWindow());
    // OK on the last sheet ends the check, and the object is deleted.
    ASSERT_TRUE(Pump([&] { return up.isNull(); }));
    EXPECT_EQ(FolderEntries(), QStringList{kPackage});
}

TEST_F(UpdateWindows, NotNewerAndFailuresSayWhyAndEndOnOK) {
    const struct {
        const char* name;
        std::function<void()> setUp;
        const char* message;
    } rows[] = {
        {"not newer", [&] { Publish("0.1:" + QByteArray(kPackage) + "\n"); },
         "You have the latest version of Telvaro."},
        {"version file 404",
         [&] {
             Route("/telvaro/update/currver.tl", QJsonObject{{"status", 404}});
         },
         "could not be reached (the server answered 404)"},
        {"package missing",
         [&] {
             Route(QStringLiteral("/files/") + kPackage, QJsonObject{{"status", 500}});
         },
         "No file was kept"},
    };
    // Each row starts from PublishGood, so one row's broken route does not carry into the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PublishGood();
        row.setUp();
        QPointer<NUpgrade> up = Start();
        ASSERT_TRUE(up);
        // The missing-package row has to get as far as downloading, so a folder is chosen directly
        // with LocalChoosen instead of through the panel.
        if (std::string(row.name) == "package missing") {
            ASSERT_TRUE(Pump([&] { return up->DetailsWindow()->isVisible(); }));
            ASSERT_TRUE(up->LocalChoosen(folder_));
        }
        // FrontWindow is whichever window the check shows at that moment, and the failure or
        // latest-version sheet sits on it.
        ASSERT_TRUE(Pump([&] { return Sheet(up->FrontWindow()) != nullptr; }));
        const QString said = SheetText(up->FrontWindow());
        EXPECT_TRUE(said.contains(row.message)) << said.toStdString();
        Save(Sheet(up->FrontWindow()),
             std::string("update_") + (row.name[0] == 'n' ? "latest" : "failed"));
        PressOK(up->FrontWindow());
        ASSERT_TRUE(Pump([&] { return up.isNull(); }));
        // No row leaves a file, including the failed download.
        EXPECT_TRUE(FolderEntries().isEmpty());
    }
    EXPECT_TRUE(handOff_.opened.isEmpty());
}

TEST_F(UpdateWindows, ClosingAWindowEndsTheCheckAndStopLeavesNoFile) {
    {
        QPointer<NUpgrade> up = Start();
        ASSERT_TRUE(Pump([&] { return up->DetailsWindow()->isVisible(); }));
        // Escape closes it as its close button does.
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(up->DetailsWindow(), &escape);
        ASSERT_TRUE(Pump([&] { return up.isNull(); }));
    }
    {
        QJsonObject slow = Bytes(package_);
        // A ten-times slower pace keeps the download running long enough to be stopped midway.
        slow["pace"] = 0.2;
        Route(QStringLiteral("/files/") + kPackage, slow);
        QPointer<NUpgrade> up = Start();
        ASSERT_TRUE(Pump([&] { return up->DetailsWindow()->isVisible(); }));
        ASSERT_TRUE(up->LocalChoosen(folder_));
        // Waiting until a file appears proves writing had started before Abort is pressed.
        ASSERT_TRUE(Pump([&] { return !FolderEntries().isEmpty(); }));
        kit::ViewWithTag<QAbstractButton>(up->DownloadWindow(), NUpgrade::kAbort)->click();
        ASSERT_TRUE(Pump([&] { return up.isNull(); }));
        // Stopping removes the partly written file.
        EXPECT_TRUE(FolderEntries().isEmpty());
    }
    EXPECT_TRUE(handOff_.opened.isEmpty());
}

// The windows go by the program's name; the network thread closes its connections before the
// program ends.
const bool kHooks = tk::AddAppHooks({
    .after = [] { QApplication::setApplicationName(QStringLiteral("Telvaro")); },
    .end =
        [] {
            // The network manager is deleted before the program ends, and the short pump lets its
            // connections finish closing.
            delete NHttpConnector::Network();
            Pump([] { return false; }, 200ms);
        },
});

}  // namespace
