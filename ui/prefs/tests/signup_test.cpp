// The provider tab of the preferences window offscreen: sign-ups against the web-service stub on
// loopback (HTTPS with a per-run authority), a real preference store, gnome-keyring in a private
// D-Bus session (main() in the test kit's keyring) and a private PulseAudio daemon. Pages meant for
// the browser are caught with QDesktopServices::setUrlHandler.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QButtonGroup>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QStackedWidget>
#include <QTabWidget>

#include <memory>

#include "stored_accounts.h"
#include "telvaro/platform/keychain/keychain.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/prefs/signup.h"
#include "telvaro/prefs/web/form_data.h"
#include "telvaro/prefs/web_hosts.h"
#include "telvaro/testkit/keyring_session.h"
#include "telvaro/testkit/qt_events.h"
#include "telvaro/testkit/sound_server.h"
#include "telvaro/testkit/test_main.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/web_stub.h"
#include "telvaro/ui/common/authorizer.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/prefs/NPrefsWnd.h"
#include "telvaro/ui/prefs/web_pane.h"

namespace fs = std::filesystem;
namespace kc = telvaro::keychain;
namespace kit = telvaro::ui;
namespace tk = telvaro::testkit;
using telvaro::settings::UserDefaults;
using telvaro::testkit::WebStub;
using namespace std::chrono_literals;

// Catches the pages handed to the browser.
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    // Every URL that Qt would hand to the browser is appended here instead, so tests can check how
    // many pages were opened and what they were.
    QList<QUrl> urls;
  public Q_SLOTS:
    // Qt calls this slot by the name "open" given to `setUrlHandler`, so it must stay a slot with
    // that name and a single `QUrl` argument.
    void open(const QUrl& url) { urls << url; }
};

namespace {

// The value expected in both login parameters of the account-page URL when the credit login fields
// are empty.
constexpr const char* kMd5Empty = "d41d8cd98f00b204e9800998ecf8427e";

// Counts the Register and PrefsApplied calls. The other callbacks do nothing, or report success.
struct Owner : NPrefsOwner {
    int registered = 0;
    int applied = 0;
    void Register() override { ++registered; }
    void UnregAcctRemoved() override {}
    void PrefsApplied() override { ++applied; }
    bool ChangeSkin(const QString&) override { return true; }
    bool LoadFromNib(bool, bool) override { return true; }
};

// Offers no skins. Every check refuses and every install reports 1.
struct NoSkins : NSkinSource {
    QStringList GetSkins() override { return {}; }
    QString SkinFolder(const QString&) override { return {}; }
    QString CheckSkin(const QString&) override { return QStringLiteral("no"); }
    int InstallSkin(const QString&) override { return 1; }
    QPointF GetObjectPos(const QString&, const QString&) override { return {}; }
};

// Refuses at once and synchronously, so no password can be revealed here.
struct NoAuth : telvaro::ui::Authorizer {
    void IsUserAuthorized(QWidget*, std::function<void(bool)> done) override { done(false); }
};

// Types `text` into `field` a key at a time, as the keyboard would.
void Type(QLineEdit* field, const QString& text) {
    // Gives the field focus, then sends one key press per character, with key code 0 and the
    // character as the text. Unlike `setText`, keyed text goes through the field's input checks.
    field->setFocus();
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(field, &press);
    }
}

// Runs the event loop until `cond` holds or 15 s pass, and reports which happened.
bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 15000ms) {
    return tk::PumpUntil(cond, timeout);
}

// An account whose provider value is 2, with web login "weblog"/"webpass", caller id "Ann" and
// codec 3.
QVariantMap Account(const QString& route, const QString& user) {
    return {{"Route", route}, {"UserId", user},   {"Codec", 3},        {"Enabled", "Y"},
            {"Provider", 2},  {"Ext1", "weblog"}, {"Ext2", "webpass"}, {"CallerId", "Ann"}};
}

// `kind` selects which keyring item is read: empty for the SIP password, `kWebLoginKind` for the
// web login.
std::string Password(const std::string& server, const std::string& user,
                     const std::string& kind = {}) {
    kc::Lookup r = kc::FindPassword({server, user, kind});
    return r.status == kc::Status::Ok ? r.password : "<none>";
}

// Renders a 90×30 image into PNG bytes in memory. The stub serves it as the captcha picture.
QByteArray Png() {
    QImage image(90, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Wraps `inner` in a SOAP envelope whose body holds it inside an `<r>` element.
QString SoapReply(const QString& inner) {
    return QStringLiteral(
               "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="
               "\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><r>") +
           inner + QStringLiteral("</r></SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

// The user lives in Czechia, which the country table calls "Czech Republic". Only Qt's locale sees
// it: the variables are back before any helper program starts.
QLocale::Territory gOwnTerritory = QLocale::AnyTerritory;
// The values of LANG and LANGUAGE before the hooks changed them.
QByteArray gLang, gLanguage;

// The result is only used so the hooks are registered during static initialization. `before` sets
// LANG to C.UTF-8 and LANGUAGE to cs. `after` stores the territory of Qt's system locale and
// restores both variables.
const bool kHooks = tk::AddAppHooks({
    .before =
        [] {
            gLang = qgetenv("LANG");
            gLanguage = qgetenv("LANGUAGE");
            qputenv("LANG", "C.UTF-8");
            qputenv("LANGUAGE", "cs");
            return true;
        },
    .after =
        [] {
            // Sets the application name to "Telvaro".
            QCoreApplication::setApplicationName("Telvaro");
            // Read while LANGUAGE is still cs, so the forms test can check that the locale saw
            // Czechia.
            gOwnTerritory = QLocale::system().territory();
            for (const auto& [var, value] : {std::pair{"LANG", gLang}, {"LANGUAGE", gLanguage}}) {
                // An empty saved value unsets the variable, so a variable that was set but empty
                // comes back unset.
                if (value.isEmpty())
                    qunsetenv(var);
                else
                    qputenv(var, value);
            }
        },
});

class Signup : public ::testing::Test {
  protected:
    // The sound server and the URL handlers are set up once for the suite and shared by every
    // test.
    static void SetUpTestSuite() {
        if (!server_) server_ = new telvaro::audiotest::SoundServer();
        // Without the web view module the pages go to the browser, as on a machine without the
        // web engine (the embedded view has tests of its own).
        qputenv("TELVARO_WEBVIEW_MODULE", "/nonexistent/telvaro-webview.so");
        // Both http and https pages go to `catcher_.open`, so none of them reaches a real browser.
        QDesktopServices::setUrlHandler("http", &catcher_, "open");
        QDesktopServices::setUrlHandler("https", &catcher_, "open");
    }
    static void TearDownTestSuite() {
        // The handlers are removed before the suite's static catcher can go away.
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server_->ok());
        // A stub of its own for each test: lists of replies start from their first.
        stub_ = std::make_unique<WebStub>();
        ASSERT_TRUE(stub_->Ok()) << stub_->Problem();
        // The stub's host is given to the account, service and registration hosts, so those
        // requests go to the stub. The other hosts get fixed ".test" names that the expected URLs
        // contain.
        const QByteArray host = stub_->Host().toUtf8();
        for (const char* v : {"TELVARO_OPERATOR_ACCOUNT_HOST", "TELVARO_OPERATOR_SERVICE_HOST",
                              "TELVARO_REGISTRATION_HOST"})
            qputenv(v, host);
        qputenv("TELVARO_OPERATOR_REGISTRAR_HOST", "sip.operator.test");
        qputenv("TELVARO_OPERATOR_PAGE_HOST", "page.kestrio.test");
        qputenv("TELVARO_PLENARO_WEB_HOST", "www.plenaro.test");
        qputenv("TELVARO_PLENARO_ACCOUNT_HOST", "my.plenaro.test");
        // The sign-up forms start with this address in their email field.
        qputenv("EMAIL", "ann@mail.test");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The same per-test file scheme as the preferences tests, so each test begins with its own
        // store.
        file_ = telvaro::testing::TestHome() / "config" / "Dravik" /
                (std::string(info->name()) + ".json");
        // Clears the URLs caught in the previous test.
        catcher_.urls.clear();
        // No connection or TLS session of an earlier test's stub may be taken up again.
        NHttpConnector::Network()->clearConnectionCache();
        // Balance queries of the shown account find no service unless a test routes one.
        stub_->Route("/user.ipl", WebStub::Body("", 404));
    }
    void TearDown() override {
        // The stub goes last, after the window, so it is still there while the window is torn
        // down.
        wnd_.reset();
        prefs_.reset();
        store_.reset();
        stub_.reset();
    }

    // Builds store, prefs and window like the preferences tests, then waits until the window's own
    // balance query is over, so later request counts start clean.
    void Open(const QVariantList& accounts = {}) {
        wnd_.reset();
        prefs_.reset();
        store_.reset();
        ASSERT_NO_FATAL_FAILURE(telvaro::ui::prefs::testing::StoreAccounts(file_, accounts));
        store_ = std::make_unique<UserDefaults>(file_);
        prefs_ = std::make_unique<NPrefs>(*store_);
        wnd_ = std::make_unique<NPrefsWnd>(*prefs_, skins_, auth_);
        wnd_->SetDelegate(&owner_);
        wnd_->Show();
        ASSERT_NE(wnd_->Window(), nullptr);
        // Whatever balance query the window started is over.
        ASSERT_TRUE(Pump([&] { return !wnd_->HasPendingRequest(); }));
    }

    template <class T = QWidget>
    T* C(int tag) {
        // Defaults to `QWidget`, which any control matches.
        return qobject_cast<T*>(wnd_->Control(tag));
    }
    // A control of the page shown in the form area.
    template <class T = QWidget>
    T* F(int tag) {
        // Searches only the page shown in the form area. It gives null when no page is shown or
        // the tag is not on that page.
        return wnd_->CurrentView() ? kit::ViewWithTag<T>(wnd_->CurrentView(), tag) : nullptr;
    }
    // Found by object name, because its text and tag change with the provider page. It is looked
    // up again on every use.
    QAbstractButton* OK() { return wnd_->Window()->findChild<QAbstractButton*>("iOKBtn"); }
    QComboBox* Operators() { return C<QComboBox>(NPrefsWnd::kTagOperator); }
    QTabWidget* Tabs() { return C<QTabWidget>(NPrefsWnd::kTagTabs); }
    // Each tab carries an "identifier" property. The provider tab is "1" and the accounts tab is
    // "2".
    QString ShownTab() { return Tabs()->currentWidget()->property("identifier").toString(); }
    QString Description() { return C<QLabel>(NPrefsWnd::kTagDescription)->text(); }

    // Tab 0 must be the provider tab. The operator is found by its `kItemTag` data, selected, and
    // then `ChangeOperator()` is called as the popup's handler would be.
    void ProviderTab(int provider) {
        Tabs()->setCurrentIndex(0);
        ASSERT_EQ(ShownTab(), "1");
        const int at = Operators()->findData(provider, NPrefsWnd::kItemTag);
        ASSERT_GE(at, 0);
        Operators()->setCurrentIndex(at);
        wnd_->ChangeOperator();
    }
    // Clicks the wizard button whose group id is `choice`.
    void Choose(int choice) { wnd_->WizardChoice()->button(choice)->click(); }
    void FillForm(const QString& user, const QString& pass, const QString& pass2,
                  const QString& email) {
        F<QLineEdit>(NPrefsWnd::kFormUser)->setText(user);
        F<QLineEdit>(NPrefsWnd::kFormPass)->setText(pass);
        F<QLineEdit>(NPrefsWnd::kFormPass2)->setText(pass2);
        F<QLineEdit>(NPrefsWnd::kFormEmail)->setText(email);
    }
    // The result sheet's text and its button's tag; the button is pressed when `press`.
    std::pair<QString, int> Result(bool press = true) {
        // Waits up to 15 s for the sheet. Without one it returns "<no sheet>" with tag 0, so the
        // expectations fail with readable text instead of a null dereference.
        if (!Pump([&] { return wnd_->ResultSheet() != nullptr; })) return {"<no sheet>", 0};
        kit::NSheet* sheet = wnd_->ResultSheet();
        // The label tagged 1 holds the text. The tag of the "iRegOKBtn" button tells which answer
        // the sheet gives: `kTagSheetNo` after a sign-up that worked, `kTagSheetYes` after a
        // refusal.
        auto* button = sheet->Content()->findChild<QAbstractButton*>("iRegOKBtn");
        const std::pair<QString, int> out{kit::ViewWithTag<QLabel>(sheet->Content(), 1)->text(),
                                          kit::Tag(button)};
        if (press) {
            button->click();
            // Waits for the sheet to go away. The outcome of that wait is not checked.
            Pump([&] { return wnd_->ResultSheet() == nullptr; });
        }
        return out;
    }
    QVariantList Stored() {
        // Reads a fresh store from the file, so it shows what OK saved.
        UserDefaults s{file_};
        return s.Value("Prefs").toMap().value("SIPs").toList();
    }

    // Shared by every test of the suite, like the URL catcher the handlers were registered with.
    static inline telvaro::audiotest::SoundServer* server_ = nullptr;
    // A new stub for each test, so each test's lists of replies start from their first entry.
    std::unique_ptr<WebStub> stub_;
    static inline UrlCatcher catcher_;
    fs::path file_;
    Owner owner_;
    NoSkins skins_;
    NoAuth auth_;
    std::unique_ptr<UserDefaults> store_;
    std::unique_ptr<NPrefs> prefs_;
    std::unique_ptr<NPrefsWnd> wnd_;
};

// --- the provider page ---

TEST_F(Signup, PopupOrderAndThePagePerProvider) {
    Open();
    // Exactly three operators, listed in the order Plenaro, Qivo, Kestrio, with tags 4, 1 and 2.
    ASSERT_EQ(Operators()->count(), 3);
    QStringList titles;
    QList<int> tags;
    for (int i = 0; i < 3; ++i) {
        titles << Operators()->itemText(i);
        tags << Operators()->itemData(i, NPrefsWnd::kItemTag).toInt();
    }
    EXPECT_EQ(titles, QStringList({"Plenaro", "Qivo", "Kestrio"}));
    EXPECT_EQ(tags, QList<int>({4, 1, 2}));
    EXPECT_EQ(Operators()->currentIndex(), 0);
    // The window opens on the accounts tab with a plain OK.
    EXPECT_EQ(ShownTab(), "2");
    EXPECT_EQ(kit::Tag(OK()), NPrefsWnd::kTagOK);

    struct Case {
        int provider;
        int page;
        const char* ok;
        int tag;
    } cases[] = {{kProviderPlenaro, NPrefsWnd::kTagWizard, "Next", NPrefsWnd::kTagWizardStep},
                 {kProviderQivo, NPrefsWnd::kTagQivoView, "Send", NPrefsWnd::kTagSignup},
                 {kProviderKestrio, NPrefsWnd::kTagWizard, "Next", NPrefsWnd::kTagWizardStep}};
    for (const Case& c : cases) {
        ProviderTab(c.provider);
        EXPECT_EQ(kit::Tag(wnd_->CurrentView()), c.page) << c.provider;
        EXPECT_EQ(OK()->text(), c.ok) << c.provider;
        EXPECT_EQ(kit::Tag(OK()), c.tag) << c.provider;
    }
    // Back on the accounts tab, OK is OK again.
    Tabs()->setCurrentIndex(1);
    EXPECT_EQ(kit::Tag(OK()), NPrefsWnd::kTagOK);
    EXPECT_EQ(OK()->text(), "OK");
}

TEST_F(Signup, KestrioAndPlenaroSwapTheWizardTexts) {
    Open();
    auto* wizard = C(NPrefsWnd::kTagWizard);
    auto* next = wizard->findChild<QLabel*>("lWizNext");
    // The label holds a provider name but no placeholder. The last check shows that switching
    // providers leaves this label untouched.
    next->setText("Kestrio users: press Next");  // holds a name but no placeholder
    // Joins the wizard's button texts and the intro text with '|' so that all of them are compared
    // at once.
    auto texts = [&] {
        QStringList t;
        for (QAbstractButton* b : wnd_->WizardChoice()->buttons()) t << b->text();
        t << wizard->findChild<QLabel*>("lWizIntro")->text();
        return t.join('|');
    };
    ProviderTab(kProviderKestrio);
    const QString kestrio = texts();
    EXPECT_EQ(kestrio,
              "Sign up for a new Kestrio account|Open my Kestrio account page|"
              "Enter an account I already have|Search the Kestrio directory|"
              "Telvaro works with any SIP provider. With Kestrio you can:");
    ProviderTab(kProviderPlenaro);
    // Plenaro's texts are Kestrio's with every "Kestrio" replaced. Switching back gives exactly
    // the Kestrio texts again.
    EXPECT_EQ(texts(), QString(kestrio).replace("Kestrio", "Plenaro"));
    ProviderTab(kProviderKestrio);
    EXPECT_EQ(texts(), kestrio);
    EXPECT_EQ(next->text(), "Kestrio users: press Next");
}

TEST_F(Signup, WizardStepByProviderAndChoice) {
    // The account page URL carries the same value in both login parameters.
    const QString page =
        QStringLiteral("http://page.kestrio.test/telvaro/index.php?usrid=%1&uspass=%1")
            .arg(kMd5Empty);
    // What Next does: a page for the browser, the accounts tab, the Kestrio form or nothing.
    struct Case {
        int provider;
        int choice;
        QString url;
        const char* outcome;  // "web", "accounts", "form" or "stay"
    } cases[] = {
        {kProviderKestrio, 1, "", "form"},
        {kProviderKestrio, 2, page, "web"},
        {kProviderKestrio, 3, "", "accounts"},
        {kProviderKestrio, 4, "", "stay"},
        {kProviderPlenaro, 1, "https://www.plenaro.test/signup/?aid=7663", "web"},
        {kProviderPlenaro, 2, "https://my.plenaro.test/add_funds.php", "web"},
        {kProviderPlenaro, 3, "", "accounts"},
        {kProviderPlenaro, 4, "https://my.plenaro.test/directory.php", "web"},
    };
    // The ticket request of the Kestrio form gets no answer here.
    stub_->Route("/soap/index.php", QJsonObject{{"silent", true}});
    // Each case runs on a fresh window.
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.provider) + "/" + std::to_string(c.choice);
        Open();
        ProviderTab(c.provider);
        Choose(c.choice);
        // Only Kestrio choice 2 uses the credit login, so both of its fields are emptied first.
        if (c.provider == kProviderKestrio && c.choice == 2) {
            // Empty login fields: the MD5 of the empty text in both values.
            C<QLineEdit>(NPrefsWnd::kTagCreditUser)->clear();
            C<QLineEdit>(NPrefsWnd::kTagCreditPass)->clear();
        }
        // The account count before Next, so a test can check that choice 3 adds no account.
        const int accounts = C<QComboBox>(NPrefsWnd::kTagAccount)->count();
        catcher_.urls.clear();
        OK()->click();
        auto* back = C<QAbstractButton>(NPrefsWnd::kTagWebBack);
        const std::string outcome = c.outcome;
        // Exactly one URL is caught for a "web" outcome, and none for any other.
        EXPECT_EQ(catcher_.urls.size(), outcome == "web" ? 1 : 0) << name;
        if (outcome == "web") {
            // Compared fully encoded, so the text is the URL exactly as it was handed over.
            EXPECT_EQ(catcher_.urls.value(0).toString(QUrl::FullyEncoded), c.url) << name;
            EXPECT_EQ(kit::Tag(wnd_->CurrentView()), NPrefsWnd::kTagCreditsView) << name;
            // The tab says where the page went, without the login it carries.
            const QString said = C<QLabel>(NPrefsWnd::kTagWebText)->text();
            EXPECT_TRUE(said.contains("web browser")) << said.toStdString();
            // The text on the tab must not show the login values the URL carries.
            EXPECT_FALSE(said.contains(kMd5Empty)) << said.toStdString();
            // While the browser notice shows, the operator popup is disabled, Back is visible and
            // OK is plain. Back restores the wizard and the popup.
            EXPECT_FALSE(Operators()->isEnabled()) << name;
            EXPECT_TRUE(back->isVisibleTo(wnd_->Window())) << name;
            EXPECT_EQ(kit::Tag(OK()), NPrefsWnd::kTagOK) << name;
            back->click();
            EXPECT_EQ(kit::Tag(wnd_->CurrentView()), NPrefsWnd::kTagWizard) << name;
            EXPECT_TRUE(Operators()->isEnabled()) << name;
            EXPECT_FALSE(back->isVisibleTo(wnd_->Window())) << name;
        } else if (outcome == "accounts") {
            EXPECT_EQ(ShownTab(), "2") << name;
            EXPECT_EQ(C<QComboBox>(NPrefsWnd::kTagAccount)->count(), accounts) << name;
            EXPECT_TRUE(C<QLineEdit>(NPrefsWnd::kTagServer)->isEnabled()) << name;
        } else if (outcome == "form") {
            // The Kestrio form shows Back and a send button. It stays disabled until the captcha
            // arrives, which never happens here, and the tab cannot be left meanwhile.
            EXPECT_EQ(kit::Tag(wnd_->CurrentView()), NPrefsWnd::kTagKSView) << name;
            EXPECT_TRUE(back->isVisibleTo(wnd_->Window())) << name;
            EXPECT_EQ(kit::Tag(OK()), NPrefsWnd::kTagKSSignup) << name;
            // Waiting for the captcha: no sending, and the tab stays.
            EXPECT_FALSE(OK()->isEnabled()) << name;
            Tabs()->setCurrentIndex(1);
            EXPECT_EQ(ShownTab(), "1") << name;
        } else {
            EXPECT_EQ(kit::Tag(wnd_->CurrentView()), NPrefsWnd::kTagWizard) << name;
        }
        // Destroyed here, so the next case's `Open` starts without a window.
        wnd_.reset();
    }
}

TEST_F(Signup, KestrioLoginViewShowsTheAccountsWebLogin) {
    // The stored account's web login is "weblog"/"webpass".
    Open({Account("sip.operator.test", "kes")});
    auto* login = C(NPrefsWnd::kTagUserPassView);
    ProviderTab(kProviderKestrio);
    EXPECT_FALSE(login->isVisibleTo(wnd_->Window()));
    C<QLineEdit>(NPrefsWnd::kTagCreditUser)->setText("typed");
    // Choice 2 shows the login view filled from the account's web login, replacing the text typed
    // before. Choice 1 hides it again.
    Choose(2);
    EXPECT_TRUE(login->isVisibleTo(wnd_->Window()));
    EXPECT_EQ(C<QLineEdit>(NPrefsWnd::kTagCreditUser)->text(), "weblog");
    EXPECT_EQ(C<QLineEdit>(NPrefsWnd::kTagCreditPass)->text(), "webpass");
    Choose(1);
    EXPECT_FALSE(login->isVisibleTo(wnd_->Window()));
    // Plenaro has no login view.
    Choose(2);
    // Switching to Plenaro with choice 2 still selected keeps the login view hidden.
    ProviderTab(kProviderPlenaro);
    EXPECT_FALSE(login->isVisibleTo(wnd_->Window()));
}

TEST_F(Signup, FormCheckMarksTheLabelsAndSendsNothing) {
    // Black marks an accepted field and red a field that fails. Blue is expected on the captcha
    // label whenever captcha text was given.
    const QColor k = Qt::black, r = Qt::red, b = Qt::blue;
    struct Case {
        const char* user;
        const char* pass;
        const char* pass2;
        const char* email;
        const char* captcha;  // nullptr: the Qivo form
        QColor user_, pass_, email_, captcha_;
        bool ok;
    } cases[] = {
        {"ann", "a", "b", "a@x", nullptr, k, r, k, {}, false},
        {"ann", "", "", "a@x", nullptr, k, r, k, {}, false},
        {"", "pw", "pw", "", nullptr, r, k, r, {}, false},
        {"ann", "pw", "pw", "a@x", nullptr, k, k, k, {}, true},
        {"ann", "pw", "pw", "a@x", "", k, k, k, r, false},
        {"", "a", "b", "", "", r, r, r, r, false},
        {"", "pw", "pw", "a@x", "xy", r, k, k, b, false},
        {"ann", "pw", "pw", "a@x", "xy", k, k, k, b, true},
    };
    // One window serves every row. The Kestrio form is started once and reused by the later
    // captcha rows.
    Open();
    stub_->Route("/soap/index.php", QJsonObject{{"silent", true}});
    auto color = [&](int tag) { return F<QLabel>(tag)->palette().color(QPalette::WindowText); };
    for (const Case& c : cases) {
        const std::string name = std::string(c.user) + "/" + c.pass + "/" + c.pass2 + "/" +
                                 c.email + "/" + (c.captcha ? c.captcha : "-");
        if (c.captcha) {
            // Only the first captcha row starts the Kestrio registration. That sends one SOAP
            // request, which is awaited by count.
            if (kit::Tag(wnd_->CurrentView()) != NPrefsWnd::kTagKSView) {
                ProviderTab(kProviderKestrio);
                wnd_->StartKSRegistrationAndSetUser(true);
                ASSERT_TRUE(Pump([&] { return stub_->Requests("/soap/index.php").size() == 1; }));
            }
            F<QLineEdit>(NPrefsWnd::kFormPictText)->setText(c.captcha);
        } else {
            ProviderTab(kProviderQivo);
        }
        // The labels start out black, so a colour left from another row cannot pass.
        for (int tag : {200, 201, 202, 203}) {
            QPalette p = F<QLabel>(tag)->palette();
            p.setColor(QPalette::WindowText, Qt::black);
            F<QLabel>(tag)->setPalette(p);
        }
        FillForm(c.user, c.pass, c.pass2, c.email);
        // The number of all requests so far, so a refused form can be shown to send nothing.
        const size_t sent = stub_->Requests().size();
        // `CheckRegField` reports whether the form passes and colours the labels. The
        // repeat-password label always takes the password label's colour.
        EXPECT_EQ(wnd_->CheckRegField(), c.ok) << name;
        EXPECT_EQ(color(NPrefsWnd::kFormUserLabel), c.user_) << name;
        EXPECT_EQ(color(NPrefsWnd::kFormPassLabel), c.pass_) << name;
        EXPECT_EQ(color(NPrefsWnd::kFormPass2Label), c.pass_) << name;
        EXPECT_EQ(color(NPrefsWnd::kFormEmailLabel), c.email_) << name;
        if (c.captcha) {
            EXPECT_EQ(color(NPrefsWnd::kFormPictLabel), c.captcha_) << name;
        }
        if (!c.ok) {
            // Sending a form that fails the check sends nothing.
            wnd_->PrefsAction(kit::Tag(OK()) == NPrefsWnd::kTagKSSignup ? NPrefsWnd::kTagKSSignup
                                                                        : NPrefsWnd::kTagSignup);
            // Waits 100 ms so a request that was wrongly sent would have reached the stub.
            Pump([] { return false; }, 100ms);
            EXPECT_EQ(stub_->Requests().size(), sent) << name;
        }
    }
}

TEST_F(Signup, SignupNameAndPasswordsTakeLimitedAsciiOnly) {
    Open();
    stub_->Route("/soap/index.php", QJsonObject{{"silent", true}});
    // Forty a's and twenty b's, longer than the name and password limits.
    const QString a40(40, 'a'), b20(20, 'b');
    struct Case {
        int provider;
        int tag;
        QString typed;
        QString pasted;
        QString expected;
    } cases[] = {
        {kProviderQivo, NPrefsWnd::kFormUser, a40, "", QString(32, 'a')},
        {kProviderQivo, NPrefsWnd::kFormPass, b20, "", QString(16, 'b')},
        {kProviderQivo, NPrefsWnd::kFormPass2, "", b20, QString(16, 'b')},
        {kProviderQivo, NPrefsWnd::kFormUser, "annë", "", "ann"},
        {kProviderQivo, NPrefsWnd::kFormPass, "pw", "x€y", "pw"},  // refused whole
        {kProviderQivo, NPrefsWnd::kFormPass, "pw", "xy", "pwxy"},
        {kProviderQivo, NPrefsWnd::kFormEmail, a40 + "é", "", a40 + "é"},
        {kProviderKestrio, NPrefsWnd::kFormUser, a40 + "ß", "", QString(32, 'a')},
        {kProviderKestrio, NPrefsWnd::kFormPass2, "Zoë", "", "Zo"},
        {kProviderKestrio, NPrefsWnd::kFormKSFirst, "Zoë", "", "Zoë"},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.provider) + "/" + std::to_string(c.tag) + "/" +
                                 c.typed.toStdString() + "/" + c.pasted.toStdString();
        ProviderTab(c.provider);
        // The Kestrio fields exist only after choice 1 and Next, so each Kestrio row goes through
        // them again.
        if (c.provider == kProviderKestrio) {
            Choose(1);
            OK()->click();
        }
        auto* field = F<QLineEdit>(c.tag);
        ASSERT_NE(field, nullptr) << name;
        field->clear();
        Type(field, c.typed);
        if (!c.pasted.isEmpty()) {
            // Pastes through the application clipboard, which exercises the field's handling of
            // pasted text rather than typed text.
            QGuiApplication::clipboard()->setText(c.pasted);
            field->paste();
        }
        EXPECT_EQ(field->text(), c.expected) << name;
    }
}

TEST_F(Signup, PlenaroSignupPageAsksBeforeOkAppliesAndCloses) {
    // Choice 1 asks before OK applies. Choices 2 and 4 apply and close at once.
    struct Case {
        int choice;
        bool asks;
    } cases[] = {{1, true}, {2, false}, {4, false}};
    for (const Case& c : cases) {
        Open({Account("a.example", "ann")});
        owner_.applied = 0;
        ProviderTab(kProviderPlenaro);
        Choose(c.choice);
        // Next opens the page in the browser, and OK's tag returns to plain OK.
        OK()->click();  // Next: the page
        ASSERT_EQ(kit::Tag(OK()), NPrefsWnd::kTagOK) << c.choice;
        OK()->click();
        if (!c.asks) {
            EXPECT_EQ(wnd_->ConfirmSheet(), nullptr) << c.choice;
            // With no question, one click closes the window and applies exactly once.
            EXPECT_EQ(wnd_->Window(), nullptr) << c.choice;
            EXPECT_EQ(owner_.applied, 1) << c.choice;
            continue;
        }
        // Asked, not applied, still open; "Not yet" leaves it so.
        ASSERT_TRUE(Pump([&] { return wnd_->ConfirmSheet() != nullptr; })) << c.choice;
        EXPECT_NE(wnd_->Window(), nullptr);
        EXPECT_EQ(owner_.applied, 0);
        // The "No" button closes the question, leaving the window open and nothing applied.
        kit::ViewWithTag<QAbstractButton>(wnd_->ConfirmSheet()->Content(), NPrefsWnd::kTagSheetNo)
            ->click();
        ASSERT_TRUE(Pump([&] { return wnd_->ConfirmSheet() == nullptr; }));
        EXPECT_NE(wnd_->Window(), nullptr);
        EXPECT_EQ(owner_.applied, 0);
        // Asked again; its tag-26 button applies and closes.
        OK()->click();
        ASSERT_TRUE(Pump([&] { return wnd_->ConfirmSheet() != nullptr; }));
        // The confirm button applies and closes, and the one account is stored.
        auto* go = kit::ViewWithTag<QAbstractButton>(wnd_->ConfirmSheet()->Content(),
                                                     NPrefsWnd::kTagConfirm);
        ASSERT_NE(go, nullptr);
        go->click();
        ASSERT_TRUE(Pump([&] { return wnd_->Window() == nullptr; }));
        EXPECT_EQ(owner_.applied, 1);
        EXPECT_EQ(Stored().size(), 1);
    }
}

TEST_F(Signup, TheProviderPageNamesTheAccountAlreadySetUp) {
    Open();
    // The plain description, taken from a window that has no accounts.
    const QString plain = Description();
    Open({Account("a.example", "ann")});
    ProviderTab(kProviderQivo);
    // With an account for ann, both the Qivo and the Plenaro pages append a line naming it.
    EXPECT_EQ(Description(), plain + "\nYou already have the account ann.");
    ProviderTab(kProviderPlenaro);
    EXPECT_EQ(Description(), plain + "\nYou already have the account ann.");
}

TEST_F(Signup, ServicesThisBuildHasNoServerForAreNamedSo) {
    // Hosts under ".invalid" count as not configured. The registration host keeps that status even
    // with a port.
    qputenv("TELVARO_PLENARO_WEB_HOST", "www.plenaro.invalid");
    qputenv("TELVARO_REGISTRATION_HOST", "sip.qivo.invalid:8080");
    Open();
    EXPECT_EQ(C<QLabel>(NPrefsWnd::kTagRegServerName)->text(), "not configured in this build");
    ProviderTab(kProviderPlenaro);
    Choose(1);
    OK()->click();
    // A service that is not configured opens no browser page, and the tab says so instead.
    EXPECT_TRUE(catcher_.urls.isEmpty());
    const QString said = C<QLabel>(NPrefsWnd::kTagWebText)->text();
    EXPECT_TRUE(said.startsWith("This service is not configured")) << said.toStdString();
    // A bare "invalid", a trailing dot and upper case with a port all count as placeholders.
    // "invalid.example", addresses with ports and the empty string do not.
    for (const char* host : {"invalid", "a.invalid.", "A.INVALID:80"})
        EXPECT_TRUE(telvaro::prefs::IsPlaceholderHost(host)) << host;
    for (const char* host : {"127.0.0.1:8080", "invalid.example", "[::1]:80", ""})
        EXPECT_FALSE(telvaro::prefs::IsPlaceholderHost(host)) << host;
}

TEST_F(Signup, FormsStartWithTheUsersCountryAndEmail) {
    Open();
    ProviderTab(kProviderQivo);
    auto* country = F<QComboBox>(NPrefsWnd::kFormCountry);
    // 221 countries, with the United States first and Zimbabwe last.
    ASSERT_EQ(country->count(), 221);
    EXPECT_EQ(country->itemText(0), "United States");
    EXPECT_EQ(country->itemText(220), "Zimbabwe");
    EXPECT_GE(country->findText("Tanzania, United Republic Of"), 0);
    // The email field starts with the value of the EMAIL variable set in SetUp.
    EXPECT_EQ(F<QLineEdit>(NPrefsWnd::kFormEmail)->text(), "ann@mail.test");
    // The same table the directory search reads.
    EXPECT_EQ(telvaro::prefs::CountryNames().size(), 221);
    EXPECT_EQ(telvaro::prefs::CountryIndex(telvaro::prefs::CountryNames(), "GERMANY"), 4);
    // A name that is not in the table gives -1.
    EXPECT_EQ(telvaro::prefs::CountryIndex(telvaro::prefs::CountryNames(), "Atlantis"), -1);
    // The user's own country is found by its code, whatever Qt calls it.
    ASSERT_EQ(gOwnTerritory, QLocale::Czechia);
    EXPECT_EQ(country->currentText(), "Czech Republic");
    // Code lookup accepts lower case ("ci"). Several codes map to the table's older names, such as
    // CD to Zaire and RS to Yugoslavia. Unknown and empty codes map to nothing.
    struct Code {
        const char* code;
        const char* country;  // nullptr: none
    } codes[] = {{"VN", "Viet Nam"},
                 {"ci", "Cote D Ivoire"},
                 {"KR", "South Korea"},
                 {"RU", "Russia"},
                 {"CD", "Zaire"},
                 {"CG", "Congo"},
                 {"SX", "Netherlands Antilles"},
                 {"RS", "Yugoslavia"},
                 {"GB", "United Kingdom"},
                 {"XX", nullptr},
                 {"", nullptr}};
    for (const Code& c : codes) {
        const int at = telvaro::prefs::CountryIndexOfCode(c.code);
        EXPECT_EQ(at < 0 ? QString() : telvaro::prefs::CountryNames().value(at),
                  c.country ? QString(c.country) : QString())
            << c.code;
    }
    // Every entry stands for a country Qt knows, and no two entries share one.
    const QList<QStringList>& all = telvaro::prefs::CountryCodes();
    // Parallel to the names: each of the 221 entries is a non-empty list of codes, each code is
    // known to Qt, and no code appears twice.
    ASSERT_EQ(all.size(), 221);
    QSet<QString> seen;
    for (qsizetype i = 0; i < all.size(); ++i) {
        ASSERT_FALSE(all[i].isEmpty()) << telvaro::prefs::CountryNames()[i].toStdString();
        for (const QString& code : all[i]) {
            EXPECT_NE(QLocale::codeToTerritory(code), QLocale::AnyTerritory) << code.toStdString();
            EXPECT_FALSE(seen.contains(code)) << code.toStdString();
            seen.insert(code);
        }
    }
    struct Name {
        const char* full;
        const char* user;
    } names[] = {{"Ann Lee", "Ann"}, {"  Bo", "Bo"}, {"Zoë Day", ""}, {"", ""}};
    // Leading spaces are skipped. A first word that holds a non-ASCII letter gives an empty
    // result, as an empty name does.
    for (const Name& n : names) EXPECT_EQ(telvaro::prefs::FirstAsciiWord(n.full), n.user) << n.full;
}

// --- sign-ups against the stub ---

TEST_F(Signup, QivoSignupAddsAFreshAccountThatOkRegisters) {
    Open({Account("a.example", "ann")});
    // An unsaved edit of the shown account: it must survive the sign-up.
    C<QLineEdit>(NPrefsWnd::kTagCallerId)->setText("Ann Edited");
    wnd_->TextChanged(NPrefsWnd::kTagCallerId);
    // The stub's reply names the new user "newbie" and the server "sip.qivo.test".
    stub_->Route("/tlreg.php", WebStub::Body("1.0&A&newbie&sip.qivo.test&"));
    const size_t before = stub_->Requests("/tlreg.php").size();

    ProviderTab(kProviderQivo);
    FillForm("newbie", "s3cret", "s3cret", "new@mail.test");
    F<QComboBox>(NPrefsWnd::kFormCountry)->setCurrentText("Finland");
    // Sex index 1 is sent as gender "F".
    F<QComboBox>(NPrefsWnd::kFormSex)->setCurrentIndex(1);
    OK()->click();
    // The operator popup is disabled while the sign-up request runs.
    EXPECT_FALSE(Operators()->isEnabled());
    const auto [text, button] = Result();
    EXPECT_EQ(button, NPrefsWnd::kTagSheetNo);
    EXPECT_EQ(text.toStdString(),
              "Welcome, newbie. Your new account newbie has been added to your accounts.");

    const auto sent = stub_->Requests("/tlreg.php");
    ASSERT_EQ(sent.size(), before + 1);
    std::map<QString, QString> form;
    for (const auto& [k, v] : WebStub::Items(sent.back())) form[k] = v;
    EXPECT_EQ(form["code"], "1");
    EXPECT_EQ(form["user"], "newbie");
    // The password is sent through `scramble_password`, not as typed.
    EXPECT_EQ(form["pass"], QString::fromLatin1(scramble_password("s3cret")));
    EXPECT_EQ(form["gender"], "F");
    EXPECT_EQ(form["country"], "Finland");
    EXPECT_EQ(form["email"], "new@mail.test");

    // The sheet leads to the accounts tab, where the new account is shown.
    EXPECT_EQ(ShownTab(), "2");
    EXPECT_TRUE(Pump([&] { return Operators()->isEnabled(); }));
    auto* accounts = C<QComboBox>(NPrefsWnd::kTagAccount);
    ASSERT_EQ(accounts->count(), 2);
    // The new account is added second and shown at once, with an empty caller id, enabled and with
    // codec 0 ticked.
    EXPECT_EQ(accounts->currentIndex(), 1);
    EXPECT_EQ(accounts->currentText(), "newbie@sip.qivo.test");
    EXPECT_EQ(C<QLineEdit>(NPrefsWnd::kTagServer)->text(), "sip.qivo.test");
    EXPECT_EQ(C<QLineEdit>(NPrefsWnd::kTagUserId)->text(), "newbie");
    EXPECT_EQ(C<QLineEdit>(NPrefsWnd::kTagCallerId)->text(), "");
    EXPECT_TRUE(C<QAbstractButton>(NPrefsWnd::kTagEnabled)->isChecked());
    EXPECT_TRUE(C<QAbstractButton>(NPrefsWnd::kTagCodec0)->isChecked());

    // OK registers once and saves both accounts. The old one keeps its edit and web login, the new
    // one has empty web fields, and its password goes to the keyring.
    OK()->click();
    ASSERT_EQ(wnd_->Window(), nullptr);
    EXPECT_EQ(owner_.registered, 1);
    const QVariantList stored = Stored();
    ASSERT_EQ(stored.size(), 2);
    const QVariantMap old = stored[0].toMap(), fresh = stored[1].toMap();
    EXPECT_EQ(old["CallerId"], "Ann Edited");
    EXPECT_EQ(old["Ext1"], "weblog");
    EXPECT_EQ(fresh["Route"], "sip.qivo.test");
    EXPECT_EQ(fresh["UserId"], "newbie");
    EXPECT_EQ(fresh["Enabled"], "Y");
    EXPECT_EQ(fresh["CallerId"], "");
    EXPECT_EQ(fresh["Codec"].toInt(), 0);
    EXPECT_EQ(fresh["Ext1"].toString(), "");
    EXPECT_EQ(fresh["Ext2"].toString(), "");
    EXPECT_EQ(Password("sip.qivo.test", "newbie"), "s3cret");
    EXPECT_EQ(Password("a.example", "ann"), "pw-ann");
}

TEST_F(Signup, KestrioChainTicketCaptchaAccountAndLogin) {
    Open();
    // Requests to this path get these replies in turn: a ticket T-1, a plain success and a ticket
    // T-2.
    stub_->Route("/soap/index.php",
                 QJsonArray{WebStub::Body(SoapReply("<status>1</status><ticket>T-1</ticket>")),
                            WebStub::Body(SoapReply("<status>1</status>")),
                            WebStub::Body(SoapReply("<status>1</status><ticket>T-2</ticket>"))});
    stub_->Route("/soap/secure.php", WebStub::Bytes(Png()));
    // The balance reply for the new login. Its first two lines appear in the result text.
    stub_->Route("/user.ipl", WebStub::Body("48220001\r\nsip+pw\r\n12.50\r\n"));
    stub_->Route("/tlreg.php", WebStub::Body("1.0&A&"));

    ProviderTab(kProviderKestrio);
    Choose(1);
    OK()->click();
    ASSERT_EQ(kit::Tag(wnd_->CurrentView()), NPrefsWnd::kTagKSView);
    // OK turns on only after the ticket and the picture have arrived.
    ASSERT_TRUE(Pump([&] { return OK()->isEnabled(); }));
    EXPECT_EQ(wnd_->KSToken(), "T-1");
    auto* pict = F<QLabel>(NPrefsWnd::kFormPict);
    EXPECT_FALSE(pict->pixmap().isNull());

    FillForm("kuser", "kpass", "kpass", "k@mail.test");
    const char* more[] = {"Kim", "Lee", "Firm", "Street 1", "00-950", "Town", "555", "PL1"};
    // The eight extra Kestrio fields have consecutive tags starting at `kFormKSFirst`.
    for (int i = 0; i < 8; ++i) F<QLineEdit>(NPrefsWnd::kFormKSFirst + i)->setText(more[i]);
    F<QLineEdit>(NPrefsWnd::kFormPictText)->setText("x7k");
    OK()->click();
    // Sending disables OK until the result sheet arrives.
    EXPECT_FALSE(OK()->isEnabled());
    const auto [text, button] = Result();
    EXPECT_EQ(button, NPrefsWnd::kTagSheetNo);
    EXPECT_TRUE(text.contains("48220001") && text.contains("sip+pw")) << text.toStdString();

    // The new account: the operator's registrar, the login of the sign-up.
    const auto soap = stub_->Requests("/soap/index.php");
    ASSERT_GE(soap.size(), 2u);
    // The last SOAP request creates the account. It carries the ticket, the captcha text and the
    // form's values.
    const QByteArray newAcc = WebStub::BodyOf(soap[soap.size() - 1]);
    for (const char* part : {"newAcc", ">T-1<", ">x7k<", ">kuser<", ">kpass<", ">Kim<", ">PL1<"})
        EXPECT_TRUE(newAcc.contains(part)) << part;
    EXPECT_EQ(ShownTab(), "2");
    EXPECT_EQ(C<QComboBox>(NPrefsWnd::kTagAccount)->currentText(), "kuser@sip.operator.test");
    EXPECT_EQ(C<QLineEdit>(NPrefsWnd::kTagServer)->text(), "sip.operator.test");
    EXPECT_EQ(C<QLineEdit>(NPrefsWnd::kTagUserId)->text(), "kuser");
    // The credit login becomes the sign-up's own login.
    EXPECT_EQ(C<QLineEdit>(NPrefsWnd::kTagCreditUser)->text(), "kuser");
    EXPECT_EQ(C<QLineEdit>(NPrefsWnd::kTagCreditPass)->text(), "kpass");
    EXPECT_EQ(C<QLabel>(NPrefsWnd::kTagCreditCaption)->text(), "Credit:");

    // Waits for the balance query before OK, so the window closes without a pending request.
    ASSERT_TRUE(Pump([&] { return !wnd_->HasPendingRequest(); }));
    OK()->click();
    ASSERT_EQ(wnd_->Window(), nullptr);
    const QVariantMap fresh = Stored().value(0).toMap();
    EXPECT_EQ(fresh["Ext1"], "kuser");
    // The web password lives in the keyring, not in the file.
    EXPECT_NE(fresh["Ext2"].toString(), "kpass");
    EXPECT_EQ(Password("sip.operator.test", "kuser", kWebLoginKind), "kpass");
    EXPECT_EQ(Password("sip.operator.test", "kuser"), "kpass");
}

TEST_F(Signup, AKestrioRefusalAsksForANewCaptchaAndKeepsTheForm) {
    Open();
    // The second reply refuses with status -4, and the third brings a new ticket T-2.
    stub_->Route("/soap/index.php",
                 QJsonArray{WebStub::Body(SoapReply("<status>1</status><ticket>T-1</ticket>")),
                            WebStub::Body(SoapReply("<status>-4</status>")),
                            WebStub::Body(SoapReply("<status>1</status><ticket>T-2</ticket>"))});
    // A picture that does not decode leaves the place empty.
    stub_->Route("/soap/secure.php", WebStub::Body("not a picture"));
    ProviderTab(kProviderKestrio);
    Choose(1);
    OK()->click();
    ASSERT_TRUE(Pump([&] { return OK()->isEnabled(); }));
    EXPECT_TRUE(F<QLabel>(NPrefsWnd::kFormPict)->pixmap().isNull());
    FillForm("kuser", "kpass", "kpass", "typed@mail.test");
    F<QLineEdit>(NPrefsWnd::kFormKSFirst)->setText("Kim");
    F<QLineEdit>(NPrefsWnd::kFormPictText)->setText("abc");
    OK()->click();
    const auto [text, button] = Result();
    // A refusal offers the Yes-tagged button and shows the status in its text.
    EXPECT_EQ(button, NPrefsWnd::kTagSheetYes);
    EXPECT_EQ(text.toStdString(), "The sign-up was refused: -4");
    // A fresh captcha; what was typed stays.
    ASSERT_TRUE(Pump([&] { return wnd_->KSToken() == "T-2"; }));
    EXPECT_EQ(F<QLineEdit>(NPrefsWnd::kFormUser)->text(), "kuser");
    EXPECT_EQ(F<QLineEdit>(NPrefsWnd::kFormEmail)->text(), "typed@mail.test");
    EXPECT_EQ(F<QLineEdit>(NPrefsWnd::kFormKSFirst)->text(), "Kim");
    EXPECT_EQ(F<QLineEdit>(NPrefsWnd::kFormPictText)->text(), "");
    EXPECT_EQ(C<QComboBox>(NPrefsWnd::kTagAccount)->count(), 1);  // the placeholder alone
}

// --- replies ---

TEST_F(Signup, RepliesAsTheResultSheetShowsThem) {
    // `PrefsResponseHandler` is fed directly with a request type, a code and data. Each text also
    // becomes the description, and the account list stays at the placeholder.
    struct Case {
        int type, code;
        QVariantList data;
        const char* text;
        int button;
    } cases[] = {
        {kReqOperatorNewAccount,
         -3,
         {-1},
         "The sign-up was refused: the new account could not log in",
         NPrefsWnd::kTagSheetYes},
        {kReqOperatorNewAccount, -3, {7}, "The sign-up was refused: 7", NPrefsWnd::kTagSheetYes},
        // A server's text is shown as it stands, never used as a format or markup.
        {kReqProviderSignup,
         -3,
         {"%1 <b>%s</b>"},
         "The sign-up was refused: %1 <b>%s</b>",
         NPrefsWnd::kTagSheetYes},
        {kReqProviderSignup,
         -2,
         {},
         "An account for f@x exists already; its login details were sent to that address.",
         NPrefsWnd::kTagSheetYes},
        {kReqProviderSignup,
         -1,
         {},
         "The user name \"fred\" is taken. Choose another one.",
         NPrefsWnd::kTagSheetYes},
        {kReqProviderSignup,
         1,
         {"fred", "", ""},
         "The server's answer names no usable account.",
         NPrefsWnd::kTagSheetYes},
    };
    Open();
    ProviderTab(kProviderQivo);
    for (const Case& c : cases) {
        // The form is refilled for each row because the messages for codes -2 and -1 use its email
        // and user name.
        FillForm("fred", "pw", "pw", "f@x");
        wnd_->PrefsResponseHandler(c.type, c.code, c.data);
        const auto [text, button] = Result();
        EXPECT_EQ(text.toStdString(), c.text);
        EXPECT_EQ(Description().toStdString(), c.text);
        EXPECT_EQ(button, c.button) << c.text;
        EXPECT_EQ(C<QComboBox>(NPrefsWnd::kTagAccount)->count(), 1) << c.text;
    }
}

TEST_F(Signup, NoAnswerSaysSoAlsoAfterAnEarlierError) {
    Open();
    ProviderTab(kProviderQivo);
    auto* message = F<QLabel>(NPrefsWnd::kFormMessage);
    // A refusal, then a server that fails: the second exchange says there was no answer.
    stub_->Route("/tlreg.php", QJsonArray{WebStub::Body("1.0&R&-1&"), WebStub::Body("", 503)});
    FillForm("fred", "pw", "pw", "f@x");
    OK()->click();
    EXPECT_EQ(Result().second, NPrefsWnd::kTagSheetYes);
    ASSERT_TRUE(Pump([&] { return Operators()->isEnabled(); }));
    // After the refusal's sheet, the message label is empty.
    EXPECT_EQ(message->text(), "");
    OK()->click();
    ASSERT_TRUE(Pump([&] { return !message->text().isEmpty(); }));
    // A failing server gets a message in the label, at 18 points, with no sheet, and the popup is
    // enabled again.
    EXPECT_EQ(message->text(), "The sign-up server does not answer. Try again later.");
    EXPECT_EQ(message->font().pointSize(), 18);
    EXPECT_TRUE(Operators()->isEnabled());
    EXPECT_EQ(wnd_->ResultSheet(), nullptr);
}

TEST_F(Signup, BalanceFullShortAndForAnotherLogin) {
    struct Case {
        const char* reply;
        const char* shown;
    } cases[] = {{"4711\nsip-pw\n12.50\n", "12.50"}, {"refused", ""}};
    for (const Case& c : cases) {
        stub_->Route("/user.ipl", WebStub::Body(c.reply));
        Open({Account("sip.operator.test", "kes")});
        EXPECT_EQ(C<QLabel>(NPrefsWnd::kTagCredit)->text(), c.shown) << c.reply;
        wnd_.reset();
    }
    // A reply for a login other than the shown account's empties the value.
    stub_->Route("/user.ipl", WebStub::Body(cases[0].reply));
    Open({Account("sip.operator.test", "kes")});
    ASSERT_EQ(C<QLabel>(NPrefsWnd::kTagCredit)->text(), "12.50");
    // Changes the shown account's login, so the next login reply belongs to someone else and
    // empties the shown credit.
    prefs_->Current().ext1 = "someone-else";
    wnd_->PrefsResponseHandler(kReqOperatorLogin, 3, {"1", "2", "3.00"});
    EXPECT_EQ(C<QLabel>(NPrefsWnd::kTagCredit)->text(), "");
}

TEST_F(Signup, PicturesOfTheProviderTab) {
    Open({Account("sip.operator.test", "kes")});
    const fs::path out = fs::path(TELVARO_BINARY_DIR) / "screenshots";
    fs::create_directories(out);
    // Every SOAP request gets the same ticket reply here.
    stub_->Route("/soap/index.php",
                 WebStub::Body(SoapReply("<status>1</status><ticket>T-1</ticket>")));
    stub_->Route("/soap/secure.php", WebStub::Bytes(Png()));
    auto shoot = [&](const char* name) {
        QApplication::processEvents();
        const QImage shot = wnd_->Window()->grab().toImage();
        ASSERT_FALSE(shot.isNull());
        shot.save(QString::fromStdString((out / name).string()));
    };
    ProviderTab(kProviderKestrio);
    // Choice 2 shows the wizard with the login view, filled from the stored account.
    Choose(2);
    shoot("prefs-provider-wizard.png");
    ProviderTab(kProviderQivo);
    shoot("prefs-provider-qivo.png");
    ProviderTab(kProviderKestrio);
    Choose(1);
    OK()->click();
    // Waits until the captcha has arrived before grabbing the Kestrio form.
    ASSERT_TRUE(Pump([&] { return OK()->isEnabled(); }));
    shoot("prefs-provider-kestrio.png");
}

}  // namespace

#include "signup_test.moc"
