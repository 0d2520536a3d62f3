// The provider tab's embedded web view under a private Xvfb: Plenaro's pages from web_stub.py over
// HTTPS, trusted through an NSS database that holds the run's authority (as a user's trusted root
// would be), a second server whose authority nobody trusts, a real preference store, gnome-keyring
// in a private D-Bus session (main() in the test kit's keyring) and a private PulseAudio daemon.
// Pages handed to the browser are caught with QDesktopServices::setUrlHandler.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QLabel>
#include <QProgressBar>
#include <QTabWidget>
#include <QTest>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "stored_accounts.h"
#include "telvaro/platform/log.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/testkit/keyring_session.h"
#include "telvaro/testkit/qt_events.h"
#include "telvaro/testkit/sound_server.h"
#include "telvaro/testkit/test_main.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/web_stub.h"
#include "telvaro/ui/common/authorizer.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/prefs/NPrefsWnd.h"

namespace fs = std::filesystem;
namespace kit = telvaro::ui;
namespace lg = telvaro::log;
namespace tk = telvaro::testkit;
using telvaro::settings::UserDefaults;
using namespace std::chrono_literals;

class Catcher : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> urls;
  public Q_SLOTS:
    void open(const QUrl& url) { urls << url; }
};

namespace {

struct Owner : NPrefsOwner {
    void Register() override {}
    void UnregAcctRemoved() override {}
    void PrefsApplied() override {}
    bool ChangeSkin(const QString&) override { return true; }
    bool LoadFromNib(bool, bool) override { return true; }
};

struct NoSkins : NSkinSource {
    QStringList GetSkins() override { return {}; }
    QString SkinFolder(const QString&) override { return {}; }
    QString CheckSkin(const QString&) override { return QStringLiteral("no"); }
    int InstallSkin(const QString&) override { return 1; }
    QPointF GetObjectPos(const QString&, const QString&) override { return {}; }
};

struct NoAuth : telvaro::ui::Authorizer {
    void IsUserAuthorized(QWidget*, std::function<void(bool)> done) override { done(false); }
};

// The sign-up page: a green block, a blue link that asks for a new window, a style sheet, a
// script that arrives slowly and a picture that is not there.
constexpr const char* kPage = R"(<!DOCTYPE html><html><head><title>Plenaro sign-up</title>
<link rel="stylesheet" href="/style.css"><script src="/slow.js"></script></head>
<body style="margin:0">
<a id="out" target="_blank" href="/elsewhere"
   style="position:absolute;left:0;top:0;width:200px;height:60px;background:#0000ff"></a>
<div class="green"></div><img src="/missing.png"></body></html>)";

int Count(const QImage& image, QRgb colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xffffff) == (colour & 0xffffff)) ++n;
    return n;
}

// The web engine draws on a private Xvfb, made before the application object.
std::unique_ptr<tk::Process> gXvfb;

bool StartDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    // Xvfb writes the display number it chose to the descriptor.
    gXvfb = std::make_unique<tk::Process>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 "1024x768x24", "-nolisten", "tcp", "-noreset"});
    ::close(fds[1]);
    char buf[32] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n <= 0) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return false;
    }
    ::setenv("DISPLAY", (":" + QByteArray(buf, n).trimmed()).constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

const bool kHooks = tk::AddAppHooks({
    .before = StartDisplay,
    .after = [] { QCoreApplication::setApplicationName("Telvaro"); },
});

class WebView : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new telvaro::audiotest::SoundServer();
        ASSERT_NO_FATAL_FAILURE(StartStub());
        QDesktopServices::setUrlHandler("http", &catcher_, "open");
        QDesktopServices::setUrlHandler("https", &catcher_, "open");
    }
    static void TearDownTestSuite() {
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
        stub_.reset();
        dir_.reset();
        delete server_;
        server_ = nullptr;
        gXvfb.reset();
    }

    // The page server (trusted) and the funds server (an authority nobody trusts), both HTTPS.
    static void StartStub() {
        dir_ = std::make_unique<tk::TempDir>("telvaro-webview");
        const fs::path trusted = dir_->path() / "trusted", rogue = dir_->path() / "rogue";
        fs::create_directories(trusted);
        fs::create_directories(rogue);
        ASSERT_EQ(tk::MakeTestAuthority(trusted), "");
        ASSERT_EQ(tk::MakeTestAuthority(rogue), "");
        // The web engine trusts what the user's NSS database trusts.
        const fs::path nss = fs::path(qgetenv("HOME").constData()) / ".pki" / "nssdb";
        fs::create_directories(nss);
        const std::string db = "sql:" + nss.string();
        ASSERT_EQ(tk::RunCommand({"certutil", "-N", "-d", db, "--empty-password"}), 0);
        ASSERT_EQ(tk::RunCommand({"certutil", "-A", "-d", db, "-n", "telvaro-test", "-t", "C,,",
                                  "-i", (trusted / "ca.pem").string()}),
                  0);
        const QJsonObject routes{
            {"/signup/",
             QJsonObject{{"body", kPage},
                         {"content_type", "text/html"},
                         {"headers", QJsonObject{{"Set-Cookie", "session=1; Max-Age=3600"}}}}},
            {"/style.css", QJsonObject{{"body",
                                        ".green{position:absolute;left:0;top:100px;width:300px;"
                                        "height:100px;background:#00ff00}"},
                                       {"content_type", "text/css"}}},
            // Three pieces a second apart; a script of sevens is a valid one.
            {"/slow.js",
             QJsonObject{
                 {"size", 12000}, {"pace", 1.0}, {"content_type", "application/javascript"}}},
            {"/elsewhere", QJsonObject{{"body", "never"}, {"content_type", "text/html"}}},
            {"/add_funds.php", QJsonObject{{"body", "funds"}, {"content_type", "text/html"}}},
        };
        QFile file(QString::fromStdString((dir_->path() / "routes.json").string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(routes).toJson());
        file.close();
        pagePort_ = tk::FreeTcpPort();
        fundsPort_ = tk::FreeTcpPort();
        auto listen = [](int port, const fs::path& d) {
            return std::to_string(port) + ":" + (d / "server.pem").string() + ":" +
                   (d / "server.key").string();
        };
        stub_ = tk::StartWebStub(dir_->path(),
                                 {listen(pagePort_, trusted), listen(fundsPort_, rogue)}, 600s);
        ASSERT_TRUE(stub_) << tk::ReadFile(dir_->path() / "stub.log");
        qputenv("TELVARO_PLENARO_WEB_HOST",
                QByteArray("127.0.0.1:") + QByteArray::number(pagePort_));
        qputenv("TELVARO_PLENARO_ACCOUNT_HOST",
                QByteArray("127.0.0.1:") + QByteArray::number(fundsPort_));
        for (const char* v : {"TELVARO_OPERATOR_ACCOUNT_HOST", "TELVARO_OPERATOR_SERVICE_HOST",
                              "TELVARO_REGISTRATION_HOST", "TELVARO_OPERATOR_PAGE_HOST"})
            qputenv(v, "127.0.0.1:9");
    }

    void SetUp() override {
        ASSERT_TRUE(server_->ok());
        catcher_.urls.clear();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        file_ = telvaro::testing::TestHome() / "config" / "Dravik" /
                (std::string(info->name()) + ".json");
        ASSERT_NO_FATAL_FAILURE(telvaro::ui::prefs::testing::StoreAccounts(file_, {}));
        store_ = std::make_unique<UserDefaults>(file_);
        prefs_ = std::make_unique<NPrefs>(*store_);
        wnd_ = std::make_unique<NPrefsWnd>(*prefs_, skins_, auth_);
        wnd_->SetDelegate(&owner_);
        wnd_->Show();
        ASSERT_NE(wnd_->Window(), nullptr);
    }
    void TearDown() override {
        wnd_.reset();
        prefs_.reset();
        store_.reset();
    }

    template <class T = QWidget>
    T* C(int tag) {
        return qobject_cast<T*>(wnd_->Control(tag));
    }
    QAbstractButton* OK() { return wnd_->Window()->findChild<QAbstractButton*>("iOKBtn"); }
    // Plenaro's wizard on the provider tab, `choice` picked and Next pressed, as a user does.
    void OpenPlenaroPage(int choice) {
        C<QTabWidget>(NPrefsWnd::kTagTabs)->setCurrentIndex(0);
        auto* providers = C<QComboBox>(NPrefsWnd::kTagOperator);
        ASSERT_EQ(providers->currentData(NPrefsWnd::kItemTag).toInt(), kProviderPlenaro);
        wnd_->WizardChoice()->button(choice)->click();
        ASSERT_EQ(kit::Tag(OK()), NPrefsWnd::kTagWizardStep);
        OK()->click();
        ASSERT_EQ(kit::Tag(wnd_->CurrentView()), NPrefsWnd::kTagCreditsView);
    }
    std::vector<QJsonObject> Requests(const QString& path) {
        return tk::ReadWebStubRequests(dir_->path(), path);
    }
    QImage Shot(const char* name) {
        QApplication::processEvents();
        const QImage shot = wnd_->Window()->grab().toImage();
        const fs::path out = fs::path(TELVARO_BINARY_DIR) / "screenshots";
        fs::create_directories(out);
        shot.save(QString::fromStdString((out / name).string()));
        return shot;
    }

    static inline std::unique_ptr<tk::TempDir> dir_;
    static inline std::unique_ptr<tk::Process> stub_;
    static inline telvaro::audiotest::SoundServer* server_ = nullptr;
    static inline Catcher catcher_;
    static inline int pagePort_ = 0, fundsPort_ = 0;
    fs::path file_;
    Owner owner_;
    NoSkins skins_;
    NoAuth auth_;
    std::unique_ptr<UserDefaults> store_;
    std::unique_ptr<NPrefs> prefs_;
    std::unique_ptr<NPrefsWnd> wnd_;
};

// First, while the web engine has not been started in this process: without its helper process
// the page goes to the browser, as without the module.
TEST_F(WebView, WithoutTheEngineThePageGoesToTheBrowser) {
    qputenv("QTWEBENGINE_PROCESS_PATH", "/nonexistent/QtWebEngineProcess");
    ASSERT_NO_FATAL_FAILURE(OpenPlenaroPage(1));
    qunsetenv("QTWEBENGINE_PROCESS_PATH");
    EXPECT_EQ(wnd_->WebViewWidget(), nullptr);
    ASSERT_EQ(catcher_.urls.size(), 1);
    EXPECT_EQ(catcher_.urls[0].path(), "/signup/");
    EXPECT_TRUE(C<QLabel>(NPrefsWnd::kTagWebText)->text().contains("web browser"));
    EXPECT_FALSE(C<QProgressBar>(NPrefsWnd::kTagWebProgress)->isVisible());
}

TEST_F(WebView, ThePageLoadsInTheTabWithItsProgressAndNewWindowsGoToTheBrowser) {
    auto* progress = C<QProgressBar>(NPrefsWnd::kTagWebProgress);
    ASSERT_NO_FATAL_FAILURE(OpenPlenaroPage(1));
    QWidget* view = wnd_->WebViewWidget();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(catcher_.urls.isEmpty());
    EXPECT_FALSE(C<QLabel>(NPrefsWnd::kTagWebText)->isVisible());
    // Busy before the first byte; a measured bar while the slow script comes; gone when done.
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->maximum(), 0);
    ASSERT_TRUE(tk::PumpUntil([&] { return progress->isVisible() && progress->maximum() == 100; },
                              30000ms));
    ASSERT_TRUE(tk::PumpUntil([&] { return !progress->isVisible(); }, 30000ms));
    EXPECT_EQ(Requests("/signup/").size(), 1u);
    EXPECT_EQ(Requests("/slow.js").size(), 1u);
    EXPECT_EQ(Requests("/missing.png").size(), 1u);
    EXPECT_EQ(Requests("/signup/").front()["query"].toString(), "aid=7663");

    // The page is drawn in the tab.
    QImage shot;
    ASSERT_TRUE(tk::PumpUntil(
        [&] {
            shot = Shot("prefs-provider-webview.png");
            return Count(shot, qRgb(0, 255, 0)) > 20000 && Count(shot, qRgb(0, 0, 255)) > 8000;
        },
        15000ms));

    // A link that asks for a new window: the browser gets it, nothing loads here.
    QWidget* target = view->focusProxy() ? view->focusProxy() : view;
    QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(100, 30));
    ASSERT_TRUE(tk::PumpUntil([&] { return !catcher_.urls.isEmpty(); }, 15000ms));
    EXPECT_EQ(catcher_.urls[0].toString(),
              QStringLiteral("https://127.0.0.1:%1/elsewhere").arg(pagePort_));
    tk::PumpUntil([] { return false; }, 1000ms);
    EXPECT_EQ(catcher_.urls.size(), 1);
    EXPECT_TRUE(Requests("/elsewhere").empty());
    EXPECT_GT(Count(Shot("prefs-provider-webview-after-link.png"), qRgb(0, 255, 0)), 20000);

    // The cookie and the cache stayed in memory: the engine wrote nothing to the user's folders.
    for (const auto& entry : fs::recursive_directory_iterator(telvaro::testing::TestHome()))
        EXPECT_EQ(entry.path().string().find("QtWebEngine"), std::string::npos) << entry.path();

    // Back to the wizard and to the page again: the same view shows it.
    C<QAbstractButton>(NPrefsWnd::kTagWebBack)->click();
    ASSERT_NO_FATAL_FAILURE(OpenPlenaroPage(1));
    EXPECT_EQ(wnd_->WebViewWidget(), view);
    ASSERT_TRUE(tk::PumpUntil([&] { return Requests("/signup/").size() == 2; }, 15000ms));
}

TEST_F(WebView, ACertificateFromAnUnknownAuthorityIsRefused) {
    lg::Capture log(lg::Level::Warning);
    auto* progress = C<QProgressBar>(NPrefsWnd::kTagWebProgress);
    ASSERT_NO_FATAL_FAILURE(OpenPlenaroPage(2));  // the funds page, on the untrusted server
    ASSERT_NE(wnd_->WebViewWidget(), nullptr);
    auto refused = [&] {
        for (const std::string& line : log.Lines(lg::Category::Web))
            if (line.find("certificate of 127.0.0.1 refused") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(tk::PumpUntil(refused, 30000ms));
    ASSERT_TRUE(tk::PumpUntil([&] { return !progress->isVisible(); }, 30000ms));
    // The handshake ended before any request; nothing went to the browser either.
    EXPECT_TRUE(Requests("/add_funds.php").empty());
    EXPECT_TRUE(catcher_.urls.isEmpty());
}

}  // namespace

#include "webview_test.moc"
