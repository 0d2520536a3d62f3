// The whole check for a new version, driven as its windows drive it, against web_stub.py over
// HTTPS on loopback. Each test makes its own certificate authority and Ed25519 signing key; the
// file manager is a fake on a private session bus (main runs the program in dbus-run-session).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSaveFile>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "telvaro/maintenance/upgrade/NUpgradeDownloader.h"
#include "telvaro/maintenance/upgrade/NUpgradeHandOff.h"
#include "telvaro/maintenance/upgrade/rtf_text.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/web/NHttpConnector.h"
#include "telvaro/testkit/qt_events.h"
#include "telvaro/testkit/signing_key.h"
#include "telvaro/testkit/test_main.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/web_stub.h"

namespace tk = telvaro::testkit;
using namespace std::chrono_literals;
using telvaro::maintenance::NUpgradeDownloader;
using telvaro::maintenance::NUpgradeHandOff;
using State = NUpgradeDownloader::State;

namespace {

// Wraps tk::RunLoopUntil with a millisecond count and returns its result; callers that pass a
// predicate that is always false use it only to let pending events be handled for that long.
bool Spin(const std::function<bool()>& done, int ms) {
    return tk::RunLoopUntil(done, std::chrono::milliseconds(ms));
}

// Keeps what the desktop was asked to open; the file manager is asked for real (over D-Bus).
class CapturingHandOff : public NUpgradeHandOff {
  public:
    // Records the URL as text instead of launching anything, so tests compare it with
    // QUrl::fromLocalFile(...).toString() and can count how many opens were asked for.
    void Open(const QUrl& url) override { opened << url.toString(); }
    QStringList opened;
};

// One name used three ways: as the second field of the version file, in the package route, and as
// the expected file name in the download folder.
const char kPackage[] = "telvaro-9.0.tar.gz";

// Each test gets its own temp directory, certificate authority, signing key, free port, stub
// server, routes and download folder, and the TELVARO_UPDATE_* environment variables point
// NUpgradeDownloader at that stub.
class UpgradeFlowTest : public ::testing::Test {
  protected:
    // Runs once after all tests: deletes the shared object returned by NHttpConnector::Network()
    // and then keeps the event loop running for 200 ms so deferred work queued by that deletion
    // can run before the program exits.
    static void TearDownTestSuite() {
        delete NHttpConnector::Network();
        Spin([] { return false; }, 200);
    }

    // The order matters: certificates and key exist before the stub starts with server.pem and
    // server.key, routes.json is written before the stub reads it, and the environment can only
    // name the server once the port is known.
    void SetUp() override {
        ASSERT_TRUE(tk::HaveProgram("openssl") && tk::HaveProgram("python3"));
        // main re-executes the program under dbus-run-session so that this variable is set;
        // without it the fake file manager has no bus to register on.
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        MakeCertificates();
        MakeSigningKey();
        port_ = tk::FreeTcpPort();
        SetRoutes();
        // The listener spec joins the port, certificate path and key path with colons, for example
        // "40123:/tmp/.../server.pem:/tmp/.../server.key".
        stub_ = tk::StartWebStub(
            dir_.path(),
            {std::to_string(port_) + ":" + Path("server.pem") + ":" + Path("server.key")}, 110s);
        ASSERT_TRUE(stub_) << tk::ReadFile(dir_ / "stub.log");

        server_ = QStringLiteral("127.0.0.1:%1").arg(port_).toUtf8();
        qputenv("TELVARO_UPDATE_BASE", "https://" + server_ + "/telvaro/");
        qputenv("TELVARO_PACKAGE_BASE", "https://" + server_ + "/files");
        // Makes the fresh test authority trusted by this process, so TLS to the loopback stub
        // verifies without turning verification off.
        tk::TrustTestAuthority(dir_.path());

        folder_ = QString::fromStdString(Path("Downloads"));
        ASSERT_TRUE(QDir().mkpath(folder_));
        // Builds a deterministic 307200-byte (300 * 1024) body from the index alone, masked to one
        // byte per step, so every run serves the same bytes and gets the same SHA-256.
        for (unsigned i = 0; i < 300 * 1024; ++i) package_ += char((i * 7919u + i / 251) & 0xffu);
        // The hex digest becomes the third field of the version file, which the downloader checks
        // against the bytes it receives.
        hash_ = QCryptographicHash::hash(package_, QCryptographicHash::Sha256).toHex();

        // Default version file in the form "version:package:hash\n", signed with sign.key; tests
        // call Publish again to replace it.
        Publish("9.0:" + QByteArray(kPackage) + ":" + hash_ + "\n");
        // The RTF notes come from the testkit's notes directory and are compared later with
        // RtfToText of the same bytes.
        QFile notes(QStringLiteral(TELVARO_TESTKIT_NOTES_DIR "/wordpad.rtf"));
        ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
        notesRtf_ = notes.readAll();
        Route("/telvaro/update/English.rtf", Bytes(notesRtf_));
        // By default the package is served directly; tests that need redirects, pacing or errors
        // replace this route.
        Route(QStringLiteral("/files/") + kPackage, Bytes(package_));
    }

    // Only the key is unset here; SetUp writes both base variables again for each test.
    void TearDown() override { qunsetenv("TELVARO_UPDATE_PUBLIC_KEY"); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    void Run(std::vector<std::string> argv) {
        ASSERT_EQ(tk::RunCommand(argv, 30s, dir_ / "openssl.log"), 0)
            << tk::ReadFile(dir_ / "openssl.log");
    }

    // MakeTestAuthority returns "" on success, so comparing with "" puts any returned error text
    // into the failure message.
    void MakeCertificates() { ASSERT_EQ(tk::MakeTestAuthority(dir_.path()), ""); }

    // A key pair in `key`; its public half as the program takes it.
    QByteArray MakeKey(const std::string& key) {
        // An empty result means key generation failed. EXPECT is used rather than ASSERT because
        // gtest's fatal assertions can only return from void functions; the callers check for
        // emptiness themselves.
        const QByteArray der = tk::MakeSigningKey(dir_.path(), key);
        EXPECT_FALSE(der.isEmpty()) << tk::ReadFile(dir_ / "openssl.log");
        return der.toBase64();
    }
    void MakeSigningKey() {
        const QByteArray key = MakeKey("sign.key");
        ASSERT_FALSE(key.isEmpty());
        // The downloader reads the public key from this variable; rows that clear it restore the
        // saved value afterwards.
        qputenv("TELVARO_UPDATE_PUBLIC_KEY", key);
    }

    QByteArray Sign(const QByteArray& data, const std::string& key) {
        // The signature covers exactly the bytes passed in, so any change to the served file must
        // be signed again.
        const QByteArray signature = tk::SignWithKey(dir_.path(), key, data);
        EXPECT_FALSE(signature.isEmpty()) << tk::ReadFile(dir_ / "openssl.log");
        return signature;
    }

    // The version file and its signature (of `signedBytes` when given, with `key`).
    void Publish(const QByteArray& versionFile, std::optional<QByteArray> signedBytes = {},
                 const std::string& key = "sign.key") {
        // Routes the file as given but signs `signedBytes` when present, which lets a test serve a
        // valid signature of different content or one made with another key.
        Route("/telvaro/update/currver.tl", Bytes(versionFile));
        Route("/telvaro/update/currver.tl.sig",
              Bytes(Sign(signedBytes.value_or(versionFile), key)));
    }

    void WriteFile(const std::string& name, const QByteArray& data) {
        // QSaveFile writes to a temporary file and renames it on commit, so the stub never reads a
        // half-written routes.json or request log.
        QSaveFile f(QString::fromStdString(Path(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        ASSERT_TRUE(f.commit());
    }
    QByteArray ReadAll(const std::string& name) const {
        QFile f(QString::fromStdString(Path(name)));
        // A missing file reads as empty bytes, so Requests works before anything has been logged
        // and an absent shown.txt compares equal to "".
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static QJsonObject Bytes(const QByteArray& data, int status = 200) {
        // The body travels as Base64 in JSON so arbitrary binary, such as the package, survives;
        // the status defaults to 200.
        return {{"status", status}, {"body_b64", QString::fromLatin1(data.toBase64())}};
    }
    static QJsonObject Status(int status) { return {{"status", status}, {"body", "error page"}}; }
    // A 302 with only a Location header; the target can be https or http so tests can check that
    // downgrades are refused.
    QJsonObject RedirectTo(const QByteArray& url) const {
        return {{"status", 302}, {"headers", QJsonObject{{"Location", QString::fromUtf8(url)}}}};
    }
    // The whole routes.json is rewritten on each change; Route merges into routes_, so earlier
    // routes stay and a later route for the same path replaces the earlier one.
    void SetRoutes() { WriteFile("routes.json", QJsonDocument(routes_).toJson()); }
    void Route(const QString& path, const QJsonValue& reply) {
        routes_[path] = reply;
        SetRoutes();
    }

    // The paths asked for since the last call, "(http)" marking any request that was not TLS.
    QStringList Requests() {
        QStringList out;
        const QByteArray log = ReadAll("requests.jsonl");
        for (const QByteArray& line : log.split('\n')) {
            if (line.trimmed().isEmpty()) continue;
            const QJsonObject r = QJsonDocument::fromJson(line).object();
            // The stub logs one JSON object per line; for example {"path":"/x","tls":false}
            // becomes "/x (http)".
            const QString request = r["path"].toString() + (r["tls"].toBool() ? "" : " (http)");
            // Qt sends a GET once more when the server closed the kept-alive connection under it;
            // that is the transport's doing, not a second download.
            if (out.isEmpty() || out.back() != request) out << request;
        }
        // Emptying the log makes each call return only newer requests; tests call Requests() with
        // the result ignored to drop what came before.
        WriteFile("requests.jsonl", {});
        return out;
    }

    void StartFileManager() {
        tk::Process::Options o;
        o.logFile = dir_ / "file_manager.log";
        // The fake writes each URI it is asked to show into shown.txt, one per line.
        fileManager_ = std::make_unique<tk::Process>(
            std::vector<std::string>{TELVARO_FAKE_FILE_MANAGER, Path("shown.txt")}, o);
        // Waits up to 10 s for the fake to own org.freedesktop.FileManager1, so a test does not
        // race the fake's registration on the bus.
        ASSERT_TRUE(Spin(
            [] {
                return QDBusConnection::sessionBus().interface()->isServiceRegistered(
                    QStringLiteral("org.freedesktop.FileManager1"));
            },
            10000))
            << tk::ReadFile(dir_ / "file_manager.log");
    }

    // A check as the windows run it, with what it said kept as text.
    struct Check {
        // Each signal is turned into text in emission order, so `said` can be compared whole.
        // handOff is declared before `up`, so it is built first and destroyed last and outlives
        // the pointer stored in options. The lambdas capture `this`, so a Check is only ever used
        // in place.
        explicit Check(telvaro::settings::UserDefaults* defaults) {
            NUpgradeDownloader::Options options;
            options.defaults = defaults;
            options.handOff = &handOff;
            up = std::make_unique<NUpgradeDownloader>(options);
            QObject::connect(up.get(), &NUpgradeDownloader::versionsKnown,
                             [this](const QString& own, const QString& server) {
                                 said << "versions " + own + " " + server;
                             });
            QObject::connect(up.get(), &NUpgradeDownloader::notesReady,
                             [this](const QString& text) { notes = text; });
            QObject::connect(up.get(), &NUpgradeDownloader::upToDate,
                             [this](const QString& m) { said << "up to date: " + m; });
            QObject::connect(up.get(), &NUpgradeDownloader::failed,
                             [this](const QString& m) { said << "failed: " + m; });
            QObject::connect(up.get(), &NUpgradeDownloader::downloaded,
                             [this](const QString& p) { said << "downloaded " + p; });
            QObject::connect(
                up.get(), &NUpgradeDownloader::progress,
                [this](qint64 received, qint64 total) { progress.emplace_back(received, total); });
            QObject::connect(up.get(), &NUpgradeDownloader::ended, [this] { ++ended; });
        }
        // The states in which the downloader waits for the user or has finished; Start and
        // Download run the event loop until one of them is reached.
        bool Waits() const {
            const State s = up->state();
            return s == State::Details || s == State::UpToDate || s == State::Failed ||
                   s == State::Downloaded || s == State::Ended;
        }
        // Returns false only if the check refuses to start or 30 s pass; a failed check still
        // returns true, because Failed is one of the waiting states.
        bool Start() {
            return up->CheckForUpgradeWithProgress() && Spin([&] { return Waits(); }, 30000);
        }
        bool Download(const QString& folder) {
            QString why;
            // The refusal reason in `why` is dropped here; tests that need it call DownloadYRDKAt
            // themselves.
            if (!up->DownloadYRDKAt(folder, &why)) return false;
            return Spin([&] { return Waits(); }, 30000);
        }

        CapturingHandOff handOff;
        std::unique_ptr<NUpgradeDownloader> up;
        QStringList said;
        QString notes;
        std::vector<std::pair<qint64, qint64>> progress;
        // Counts `ended` emissions so tests can show that repeated End, Cancel or Abort calls end
        // the check only once.
        int ended = 0;
    };

    QStringList FolderEntries() const {
        // Hidden files are included so a leftover ".part" or hidden temporary file would show up.
        return QDir(folder_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    QString PackagePath() const { return QDir(folder_).filePath(kPackage); }

    // Declared first because members are initialised in declaration order and defaults_ needs the
    // directory's path.
    tk::TempDir dir_{"telvaro-upgrade"};
    telvaro::settings::UserDefaults defaults_{dir_ / "Telvaro.json"};
    QJsonObject routes_;
    std::unique_ptr<tk::Process> stub_, fileManager_;
    int port_ = 0;
    QByteArray server_;
    QString folder_;
    QByteArray package_, hash_, notesRtf_;
};

TEST_F(UpgradeFlowTest, NewerVersionDownloadedVerifiedAndHandedOff) {
    StartFileManager();
    // The package server hands the package over from a mirror, slowly enough to show progress.
    Route(QStringLiteral("/files/") + kPackage,
          RedirectTo("https://" + server_ + "/files/mirror/" + kPackage));
    // The "pace" option slows the mirror's reply so several progress signals come before the end.
    QJsonObject slow = Bytes(package_);
    slow["pace"] = 0.01;
    Route(QStringLiteral("/files/mirror/") + kPackage, slow);

    // The lower bound is taken one second before the check starts.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    Check check(&defaults_);
    ASSERT_TRUE(check.Start()) << check.said.join('\n').toStdString();
    ASSERT_EQ(check.up->state(), State::Details) << check.said.join('\n').toStdString();
    // Only the versions line: no up-to-date, failed or downloaded message comes before the user
    // picks a folder.
    EXPECT_EQ(check.said, QStringList{"versions 0.1.0 9.0"});
    EXPECT_EQ(check.notes, telvaro::maintenance::RtfToText(notesRtf_));
    EXPECT_TRUE(check.notes.startsWith("Telvaro 9.0\n"));
    EXPECT_EQ(check.up->PackageName(), kPackage);

    // "CFUdate" is a date-time in the user defaults file.
    telvaro::settings::UserDefaults reread(dir_ / "Telvaro.json");
    const QVariant stamp = reread.Value("CFUdate");
    EXPECT_EQ(stamp.typeId(), QMetaType::QDateTime);
    EXPECT_GE(stamp.toDateTime(), before);
    EXPECT_LE(stamp.toDateTime(), QDateTime::currentDateTimeUtc());

    // A folder that already holds the name is refused; the details stay.
    const QString holding = QString::fromStdString(Path("Holding"));
    ASSERT_TRUE(QDir().mkpath(holding));
    // Creates an empty file with the package name, so the folder already holds it.
    QFile(QDir(holding).filePath(kPackage)).open(QIODevice::WriteOnly);
    EXPECT_FALSE(check.up->FolderRefusal(holding).isEmpty());
    QString why;
    EXPECT_FALSE(check.up->DownloadYRDKAt(holding, &why));
    EXPECT_TRUE(why.contains(kPackage)) << why.toStdString();
    EXPECT_EQ(check.up->state(), State::Details);
    // The existing file is left as it was and nothing else is written next to it.
    EXPECT_EQ(QDir(holding).entryList(QDir::Files), QStringList{kPackage});

    EXPECT_TRUE(check.up->FolderRefusal(folder_).isEmpty());
    ASSERT_TRUE(check.Download(folder_));
    ASSERT_EQ(check.up->state(), State::Downloaded) << check.said.join('\n').toStdString();
    EXPECT_EQ(check.said.last(), "downloaded " + PackagePath());
    EXPECT_EQ(FolderEntries(), QStringList{kPackage}) << "no part file stays";
    EXPECT_EQ(ReadAll("Downloads/" + std::string(kPackage)), package_);
    struct stat st {};
    ASSERT_EQ(::stat(PackagePath().toLocal8Bit().constData(), &st), 0);
    // 0111 is the execute bit for owner, group and others; all three must be clear.
    EXPECT_EQ(st.st_mode & 0111, 0u) << "never made executable";

    // The last report has received == total == 307200, the full package size, so the stream was
    // counted to its end.
    ASSERT_GE(check.progress.size(), 2u);
    EXPECT_EQ(check.progress.back(),
              std::make_pair(qint64(package_.size()), qint64(package_.size())));

    // Opened by the desktop, shown by the file manager.
    const QString uri = QUrl::fromLocalFile(PackagePath()).toString();
    // The desktop is asked once, with the file's URI; the fake file manager then writes that URI
    // plus a newline.
    EXPECT_EQ(check.handOff.opened, QStringList{uri});
    EXPECT_TRUE(Spin([&] { return ReadAll("shown.txt") == uri.toUtf8() + "\n"; }, 10000))
        << ReadAll("shown.txt").toStdString();

    // Each download asked for its own URL; the redirect was followed; all of it over TLS.
    EXPECT_EQ(Requests(),
              (QStringList{"/telvaro/update/currver.tl", "/telvaro/update/currver.tl.sig",
                           "/telvaro/update/English.rtf", QStringLiteral("/files/") + kPackage,
                           QStringLiteral("/files/mirror/") + kPackage}));

    // A second End must not emit `ended` again, remove the file or open anything more.
    check.up->End();
    check.up->End();
    EXPECT_EQ(check.ended, 1);
    EXPECT_EQ(FolderEntries(), QStringList{kPackage});
    EXPECT_EQ(check.handOff.opened.size(), 1);
}

// No StartFileManager here, so FileManager1 is absent from this bus and the hand-off also opens
// the folder. The folder's URL comes after the file's, so the test waits for the count to reach
// two.
TEST_F(UpgradeFlowTest, WithoutFileManagerTheFolderOpens) {
    Check check(&defaults_);
    ASSERT_TRUE(check.Start());
    ASSERT_TRUE(check.Download(folder_));
    ASSERT_EQ(check.up->state(), State::Downloaded) << check.said.join('\n').toStdString();
    EXPECT_TRUE(Spin([&] { return check.handOff.opened.size() == 2; }, 10000));
    EXPECT_EQ(check.handOff.opened, (QStringList{QUrl::fromLocalFile(PackagePath()).toString(),
                                                 QUrl::fromLocalFile(folder_).toString()}));
}

TEST_F(UpgradeFlowTest, NotNewerSaysSoWithTheProgramsName) {
    const QByteArray files[] = {
        "0.1:" + QByteArray(kPackage) + ":" + hash_ + "\n",  // 0.1 = 0.1.0 as numbers
        "0.05:" + QByteArray(kPackage) + ":" + hash_,
        "0.1:telvaro-0.1.tar.gz\n",  // the two-field form
        "9.0\n",                     // no colon
    };
    // The cases cover an equal version spelled differently, a lower one, the two-field form and a
    // file with no colon. All of them end up to date.
    for (const QByteArray& file : files) {
        SCOPED_TRACE(file.toStdString());
        Publish(file);
        // Each case starts with CFUdate cleared and a new Check, so nothing from an earlier case
        // carries over.
        defaults_.SetValue("CFUdate", {});
        Check check(&defaults_);
        ASSERT_TRUE(check.Start());
        EXPECT_EQ(check.up->state(), State::UpToDate);
        EXPECT_EQ(check.said, QStringList{"up to date: You have the latest version of Telvaro."});
        EXPECT_TRUE(check.up->LastCheck().isValid());
        // Only the version file and its signature are fetched: no notes and no package when
        // nothing is newer.
        EXPECT_EQ(Requests(),
                  (QStringList{"/telvaro/update/currver.tl", "/telvaro/update/currver.tl.sig"}));
        check.up->End();
        EXPECT_EQ(check.ended, 1);
    }
}

TEST_F(UpgradeFlowTest, CheckFailuresSaySoAndFetchNothingMore) {
    const QByteArray good = "9.0:" + QByteArray(kPackage) + ":" + hash_ + "\n";
    // Each row changes one thing in a setup that would otherwise succeed, then names the text the
    // failure must contain and exactly which paths may have been requested.
    const struct {
        const char* name;
        std::function<void()> setUp;
        const char* message;
        QStringList requests;
    } rows[] = {
        {"version file 404",
         [&] { Route("/telvaro/update/currver.tl", Status(404)); },
         "could not be reached (the server answered 404)",
         {"/telvaro/update/currver.tl"}},
        {"version file 500",
         [&] { Route("/telvaro/update/currver.tl", Status(500)); },
         "could not be reached (the server answered 500)",
         {"/telvaro/update/currver.tl"}},
        {"version file 300 (neither success nor a redirect)",
         [&] { Route("/telvaro/update/currver.tl", Status(300)); },
         "the server answered 300",
         {"/telvaro/update/currver.tl"}},
        {"version file empty",
         [&] { Route("/telvaro/update/currver.tl", Bytes("")); },
         "could not be reached",
         {"/telvaro/update/currver.tl"}},
        {"version file over https redirected to http",
         [&] {
             Route("/telvaro/update/currver.tl",
                   RedirectTo("http://" + server_ + "/telvaro/update/moved.tl"));
             Route("/telvaro/update/moved.tl", Bytes(good));
         },
         "could not be reached",
         {"/telvaro/update/currver.tl"}},
        {"signature missing",
         [&] { Route("/telvaro/update/currver.tl.sig", Status(404)); },
         "could not be verified",
         {"/telvaro/update/currver.tl", "/telvaro/update/currver.tl.sig"}},
        {"signature of other bytes",
         [&] { Publish(good, "8.0:" + QByteArray(kPackage) + "\n"); },
         "is not signed by the makers of Telvaro",
         {"/telvaro/update/currver.tl", "/telvaro/update/currver.tl.sig"}},
        {"signature by another key",
         [&] {
             MakeKey("other.key");
             Publish(good, {}, "other.key");
         },
         "is not signed",
         {"/telvaro/update/currver.tl", "/telvaro/update/currver.tl.sig"}},
        {"no hash",
         [&] { Publish("9.0:" + QByteArray(kPackage) + "\n"); },
         "no checksum",
         {"/telvaro/update/currver.tl", "/telvaro/update/currver.tl.sig"}},
        {"../x",
         [&] { Publish("9.0:../x:" + hash_); },
         "cannot be saved",
         {"/telvaro/update/currver.tl", "/telvaro/update/currver.tl.sig"}},
        {"a/b",
         [&] { Publish("0.01:a/b:" + hash_); },
         "cannot be saved",
         {"/telvaro/update/currver.tl", "/telvaro/update/currver.tl.sig"}},
        {"a build without a key",
         [&] { qputenv("TELVARO_UPDATE_PUBLIC_KEY", ""); },
         "cannot verify updates",
         {}},
        {"a base that is not https",
         [&] { qputenv("TELVARO_UPDATE_BASE", "http://" + server_ + "/telvaro/"); },
         "has no update server",
         {}},
    };
    // Saved once and restored after every row, because the key-less and non-https rows overwrite
    // these variables.
    const QByteArray key = qgetenv("TELVARO_UPDATE_PUBLIC_KEY");
    const QByteArray base = qgetenv("TELVARO_UPDATE_BASE");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Publishing `good` again undoes rows that replaced the version file or signature;
        // Requests() then clears the log so each row sees only its own requests.
        Publish(good);
        Requests();
        // In the "a/b" row the version 0.01 is older than 0.1.0, yet the check fails with "cannot
        // be saved" rather than "up to date", so the name is refused before versions are compared.
        row.setUp();
        Check check(&defaults_);
        ASSERT_TRUE(check.Start());
        EXPECT_EQ(check.up->state(), State::Failed);
        // Exactly one message: a failed check emits no versions line before its failure.
        ASSERT_EQ(check.said.size(), 1) << check.said.join('\n').toStdString();
        EXPECT_TRUE(check.said[0].startsWith("failed: ") && check.said[0].contains(row.message))
            << check.said[0].toStdString();
        // The http redirect row requests only currver.tl, so the http target was never fetched;
        // the key-less and non-https rows make no request at all.
        EXPECT_EQ(Requests(), row.requests);
        EXPECT_TRUE(check.handOff.opened.isEmpty());
        check.up->End();
        EXPECT_EQ(check.ended, 1);
        qputenv("TELVARO_UPDATE_PUBLIC_KEY", key);
        qputenv("TELVARO_UPDATE_BASE", base);
    }
}

// The reason inside a message is the string table's text like the message around it.
TEST_F(UpgradeFlowTest, TheFailuresReasonComesFromTheStringTable) {
    // A copy of the current table is kept and set back at the end. The parsed lines replace the
    // two reason texts, and %1 takes the status, so 503 gives "HTTP status 503 came back".
    const telvaro::strings::StringTable saved = telvaro::strings::Table();
    telvaro::strings::StringTable table = saved;
    table.Parse("UpdErrStatus = HTTP status %1 came back\nUpdErrEmpty = an empty file came\n");
    telvaro::strings::SetTable(table);
    const struct {
        QJsonObject reply;
        const char* message;
    } rows[] = {{Status(503), "could not be reached (HTTP status 503 came back)"},
                {Bytes(""), "could not be reached (an empty file came)"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        Route("/telvaro/update/currver.tl", row.reply);
        Check check(&defaults_);
        ASSERT_TRUE(check.Start());
        ASSERT_EQ(check.said.size(), 1);
        EXPECT_TRUE(check.said[0].contains(row.message)) << check.said[0].toStdString();
        check.up->End();
    }
    telvaro::strings::SetTable(saved);
}

TEST_F(UpgradeFlowTest, NotesMissingStillShowTheDetails) {
    // Missing notes are not fatal: the details still show, with empty notes.
    Route("/telvaro/update/English.rtf", Status(404));
    Check check(&defaults_);
    ASSERT_TRUE(check.Start());
    EXPECT_EQ(check.up->state(), State::Details);
    EXPECT_EQ(check.said, QStringList{"versions 0.1.0 9.0"});
    EXPECT_EQ(check.notes, "");
    // The details window closed: the check ends, nothing downloaded or opened.
    check.up->Cancel();
    EXPECT_EQ(check.ended, 1);
    EXPECT_TRUE(FolderEntries().isEmpty());
    EXPECT_TRUE(check.handOff.opened.isEmpty());
}

TEST_F(UpgradeFlowTest, PackageFailuresAndAbortLeaveNoFileAndOpenNothing) {
    StartFileManager();
    const QString path = QStringLiteral("/files/") + kPackage;
    QByteArray corrupt = package_;
    // Flipping the lowest bit of byte 1000 keeps the size but changes the SHA-256, so only the
    // checksum comparison can catch it.
    corrupt[1000] = char(corrupt[1000] ^ 1);
    QJsonObject shortBody = Bytes(package_);
    // The row is named "truncated"; the stub's "short" option sets how the body is cut.
    shortBody["short"] = 100000;
    QJsonObject slow = Bytes(package_);
    // A slower pace than the first test's, so the download is still running when the abort row
    // aborts it.
    slow["pace"] = 0.1;
    const struct {
        const char* name;
        QJsonObject reply;
        const char* message;  // nullptr: the user aborts
    } rows[] = {
        {"500", Status(500), "the server answered 500"},
        {"404", Status(404), "the server answered 404"},
        {"truncated", shortBody, "No file was kept"},
        {"wrong hash", Bytes(corrupt), "checksum does not match"},
        {"empty", Bytes(""), "the server sent nothing"},
        {"redirected to http", RedirectTo("http://" + server_ + "/files/mirror/x"),
         "No file was kept"},
        {"aborted", slow, nullptr},
    };
    // The http redirect target exists, so a request to it would be served and logged with
    // "(http)", which the check below rejects.
    Route("/files/mirror/x", Bytes(package_));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Route(path, row.reply);
        Check check(&defaults_);
        ASSERT_TRUE(check.Start());
        ASSERT_EQ(check.up->state(), State::Details);
        // Clears the check's requests so only the package requests are left for the "(http)"
        // check.
        Requests();
        QString why;
        // The folder is accepted in every row; the failures come from the transfer itself.
        ASSERT_TRUE(check.up->DownloadYRDKAt(folder_, &why)) << why.toStdString();
        if (row.message) {
            ASSERT_TRUE(Spin([&] { return check.Waits(); }, 30000));
            EXPECT_EQ(check.up->state(), State::Failed);
            EXPECT_TRUE(check.said.last().startsWith("failed: ") &&
                        check.said.last().contains(row.message) &&
                        check.said.last().contains("No file was kept"))
                << check.said.last().toStdString();
        } else {
            // Waits until some bytes have arrived so the abort happens mid-transfer, while the
            // ".part" file is on disk.
            ASSERT_TRUE(Spin(
                [&] { return !check.progress.empty() && check.progress.back().first > 0; }, 20000));
            EXPECT_EQ(FolderEntries(), QStringList{QString(kPackage) + ".part"});
            check.up->Abort();
            EXPECT_EQ(check.ended, 1);
        }
        // Whether the transfer failed or was aborted, neither the partial file nor the final name
        // is left in the folder.
        EXPECT_TRUE(FolderEntries().isEmpty()) << FolderEntries().join(' ').toStdString();
        EXPECT_FALSE(Requests().join(' ').contains("(http)"));
        // End after a failure or abort must not emit `ended` a second time.
        check.up->End();
        EXPECT_EQ(check.ended, 1);
        // Lets any late hand-off arrive before checking that nothing was opened.
        Spin([] { return false; }, 100);
        EXPECT_TRUE(check.handOff.opened.isEmpty());
    }
    // The fake file manager was asked to show nothing in any row.
    EXPECT_EQ(ReadAll("shown.txt"), "");
}

}  // namespace

// The first run sets TELVARO_UPGRADE_BUS and replaces itself with dbus-run-session running the
// same arguments. The child inherits the variable, so it runs the tests instead of looping.
int main(int argc, char** argv) {
    // The file manager is reached over a session bus of this run's own.
    if (!std::getenv("TELVARO_UPGRADE_BUS")) {
        ::setenv("TELVARO_UPGRADE_BUS", "1", 1);
        // execvp takes argv[0] as the program name, so the vector starts with "dbus-run-session"
        // and "--", then this program's own argv, and ends with nullptr.
        std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("dbus-run-session", args.data());
        // execvp returns only on failure, for example when dbus-run-session is not installed.
        std::perror("dbus-run-session");
        return 1;
    }
    return tk::RunTests(argc, argv);
}
