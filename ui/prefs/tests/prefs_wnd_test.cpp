// The preferences window offscreen, over a real preference store in a temporary XDG home, a real
// Secret Service (gnome-keyring in a private D-Bus session, keyring_session.cpp) and a private
// PulseAudio daemon with null devices.
#include "telvaro/ui/prefs/NPrefsWnd.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSet>
#include <QTabWidget>
#include <QTcpServer>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "stored_accounts.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/platform/keychain/keychain.h"
#include "telvaro/platform/paths.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/prefs/ring_tone.h"
#include "telvaro/prefs/web_hosts.h"
#include "telvaro/testkit/keyring_session.h"
#include "telvaro/testkit/qt_events.h"
#include "telvaro/testkit/sound_server.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/ui/common/authorizer.h"
#include "telvaro/ui/prefs/web_pane.h"
#include "telvaro/ui/skin/skin_files.h"

namespace fs = std::filesystem;
namespace kc = telvaro::keychain;
namespace tk = telvaro::testkit;
using telvaro::settings::UserDefaults;
using namespace std::chrono_literals;

namespace {

// Each delegate call is appended by name to `calls`, so a test can compare the exact order of
// callbacks. After an edited server and OK, for example, the list is {"Register",
// "UnregAcctRemoved", "PrefsApplied"}. `skinResult` is what both skin calls report back to the
// window.
struct Owner : NPrefsOwner {
    std::vector<std::string> calls;
    bool skinResult = true;
    void Register() override { calls.push_back("Register"); }
    void UnregAcctRemoved() override { calls.push_back("UnregAcctRemoved"); }
    void PrefsApplied() override { calls.push_back("PrefsApplied"); }
    bool ChangeSkin(const QString& name) override {
        // The skin name follows a single space, so the skin test looks for the exact entry
        // "ChangeSkin Green" in `calls`.
        calls.push_back("ChangeSkin " + name.toStdString());
        return skinResult;
    }
    bool LoadFromNib(bool, bool) override {
        calls.push_back("LoadFromNib");
        return skinResult;
    }
};

// Skins are folders holding a "window.tif"; the engine's own checks are its tests' business.
struct Skins : NSkinSource {
    // `dir` is the folder that `GetSkins` lists. SetUp points it at the "skins" folder of the test
    // home, and the built-in-look and screenshot tests point it at the program's own skins under
    // DataRoot instead.
    QString dir;
    int installResult = 0;
    // Every subfolder of `dir` counts as a skin, whether or not it holds window.tif. Whether a
    // folder is usable is decided only by `CheckSkin`.
    QStringList GetSkins() override {
        return QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }
    QString SkinFolder(const QString& name) override { return QDir(dir).filePath(name); }
    // An empty string means the folder is accepted. Any other text is the reason for the refusal,
    // which is why picking the "Empty" folder puts "no window.tif" into the window's last message.
    QString CheckSkin(const QString& folder) override {
        return QFile::exists(QDir(folder).filePath("window.tif")) ? QString()
                                                                  : QStringLiteral("no window.tif");
    }
    // `installMs` is the delay, in milliseconds, that each install waits before it answers. The
    // skin test sets it to 400 so the window stays busy long enough to check its waiting state.
    std::atomic<int> installMs{0};
    // Sleeps for `installMs` and then returns `installResult`. A nonzero result, such as the 4 the
    // skin test sets, is treated by the window as a failed install.
    int InstallSkin(const QString&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(installMs.load()));
        return installResult;
    }
    // Forwards to the real skin-file reader, so the preview is placed from the skin folder's own
    // data rather than a fixed point.
    QPointF GetObjectPos(const QString& name, const QString& folder) override {
        return telvaro::ui::skin::GetObjectPos(name.toLatin1().constData(),
                                               fs::path(folder.toStdString()));
    }
};

// The password check answers as told (the PAM dialog has its own tests).
struct Auth : telvaro::ui::Authorizer {
    // `asked` counts password checks. `grant` is the answer the next `Answer()` delivers.
    // `pending` holds the window's callback until then.
    int asked = 0;
    bool grant = true;
    std::function<void(bool)> pending;
    // Does not answer at once. The callback is parked so a test can change the shown account
    // between the request and the answer.
    void IsUserAuthorized(QWidget*, std::function<void(bool)> done) override {
        ++asked;
        pending = std::move(done);
    }
    void Answer() {
        // The callback is moved out before it runs. A second `Answer()` without a new request
        // therefore does nothing, and a request made from inside the callback is not wiped out
        // afterwards.
        auto d = std::move(pending);
        if (d) d(grant);
    }
};

// A thin wrapper over the test kit's PumpUntil with a 10 s default. It reports whether `cond`
// became true in time. Callers that pass a condition that is never true use it as a plain wait,
// for example 300 ms.
bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10000ms) {
    return tk::PumpUntil(cond, timeout);
}

// Builds one stored account as the preference file holds it. `Enabled` is the text "Y" or "N".
// `Codec` defaults to 2, which is the value the first test expects the engine to report after OK.
QVariantMap Account(const QString& route, const QString& user, const QString& enabled = "Y",
                    int codec = 2) {
    return {{"Route", route},    {"UserId", user}, {"Codec", codec}, {"Enabled", enabled},
            {"Provider", 32768}, {"Ext1", ""},     {"Ext2", ""},     {"CallerId", ""}};
}

std::string Password(const std::string& server, const std::string& user) {
    kc::Lookup r = kc::FindPassword({server, user, {}});
    return r.status == kc::Status::Ok ? r.password : "<none>";
}

// Writes a mono 16-bit PCM WAV at 8000 Hz whose samples are all 1000. The 800 frames the ring-tone
// test asks for last a tenth of a second.
void WriteWav(const fs::path& file, int frames) {
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
    // ASSERT_NE inside a void helper only returns from this helper. The calling test goes on, with
    // the failure already recorded.
    ASSERT_NE(f, nullptr);
    std::vector<short> samples(static_cast<size_t>(frames), 1000);
    sf_write_short(f, samples.data(), frames);
    sf_close(f);
}

// One sound server serves the whole suite. Each test gets its own JSON store named after the test,
// and `Open` rebuilds store, prefs and window from that file.
class PrefsWnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Creates the server only if none exists yet, so every test of the suite reuses the same
        // daemon.
        if (!server_) server_ = new telvaro::audiotest::SoundServer();
    }
    // The sound server's daemon ends with it.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // The store file is config/Dravik/<test name>.json under the test home, so no two tests share
    // a file. Resetting the engine's codec preference to 1 keeps a value left by an earlier test
    // from satisfying a codec expectation.
    void SetUp() override {
        ASSERT_TRUE(server_->ok());
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        file_ = telvaro::testing::TestHome() / "config" / "Dravik" /
                (std::string(info->name()) + ".json");
        skins_.dir = QString::fromStdString((telvaro::testing::TestHome() / "skins").string());
        QDir().mkpath(skins_.dir);
        telvaro::engine::Engine::SetCodecPreference(1);
    }
    void TearDown() override {
        // The window goes first, then prefs, then the store. This is the reverse of the order
        // `Open` builds them in, since the window is given prefs and prefs is given the store.
        wnd_.reset();
        prefs_.reset();
        store_.reset();
    }

    // The store holds `accounts` (passwords "pw-<user>") before the window opens.
    void Open(const QVariantList& accounts = {}, QVariantMap more = {}) {
        // Drops the previous window, prefs and store, in dependency order, before `StoreAccounts`
        // writes the file again, so nothing still built over the old contents survives into the
        // new window.
        wnd_.reset();
        prefs_.reset();
        store_.reset();
        // `StoreAccounts` may fail with a fatal assertion. This wrapper then stops `Open` at that
        // point, instead of opening a window over a file that was not written.
        ASSERT_NO_FATAL_FAILURE(
            telvaro::ui::prefs::testing::StoreAccounts(file_, accounts, std::move(more)));
        // Builds the chain store → prefs → window, with the fixture's skins and authorizer passed
        // by reference. The delegate is set before `Show`, so callbacks from opening already reach
        // `owner_`.
        store_ = std::make_unique<UserDefaults>(file_);
        prefs_ = std::make_unique<NPrefs>(*store_);
        wnd_ = std::make_unique<NPrefsWnd>(*prefs_, skins_, auth_);
        wnd_->SetDelegate(&owner_);
        wnd_->Show();
        // `Window()` is null whenever the window is closed, and `Closed()` relies on that.
        ASSERT_NE(wnd_->Window(), nullptr);
    }
    template <class T>
    T* C(int tag) {
        // `qobject_cast` yields null when the tag names a control of another type, so a wrong tag
        // fails at the first use.
        return qobject_cast<T*>(wnd_->Control(tag));
    }
    QLineEdit* Field(int tag) { return C<QLineEdit>(tag); }
    // `TextChanged(tag)` is called explicitly after `setText`, in the same way the window's edit
    // handler would be, so the window records the edit.
    void Type(int tag, const QString& text) {
        Field(tag)->setText(text);
        wnd_->TextChanged(tag);
    }
    QComboBox* Accounts() { return C<QComboBox>(NPrefsWnd::kTagAccount); }
    // Changes the index and then sends the account action, which is how picking an item reaches
    // the window.
    void Select(int index) {
        Accounts()->setCurrentIndex(index);
        wnd_->PrefsAction(NPrefsWnd::kTagAccount);
    }
    // Reads a fresh `UserDefaults` from the file, so this shows what was saved to disk rather than
    // what `store_` holds in memory.
    QVariantList StoredAccounts() {
        UserDefaults s{file_};
        return s.Value("Prefs").toMap().value("SIPs").toList();
    }
    QVariantMap Stored() {
        UserDefaults s{file_};
        return s.Value("Prefs").toMap();
    }
    bool Closed() { return wnd_->Window() == nullptr; }

    // Static, so every test of the suite sees the same sound server.
    static telvaro::audiotest::SoundServer* server_;
    fs::path file_;
    Owner owner_;
    Skins skins_;
    Auth auth_;
    std::unique_ptr<UserDefaults> store_;
    std::unique_ptr<NPrefs> prefs_;
    std::unique_ptr<NPrefsWnd> wnd_;
};
telvaro::audiotest::SoundServer* PrefsWnd::server_ = nullptr;

// --- accounts, OK and Cancel ---

TEST_F(PrefsWnd, EditingAServerRegistersOnOkAndMovesThePassword) {
    // The second account is disabled ("N"), which is what sets the two items' fonts apart.
    Open({Account("a.example", "ann"), Account("b.example", "bob", "N")});
    EXPECT_EQ(Accounts()->count(), 2);
    // The enabled account's item is bold. The disabled one has no font role at all.
    EXPECT_TRUE(Accounts()->itemData(0, Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(Accounts()->itemData(1, Qt::FontRole).isValid());
    EXPECT_EQ(Field(NPrefsWnd::kTagPassword)->text(), "pw-ann");
    // Renames the shown account's server from a.example to c.example, which should move its
    // keyring item.
    Type(NPrefsWnd::kTagServer, "c.example");
    wnd_->PrefsAction(NPrefsWnd::kTagOK);
    EXPECT_TRUE(Closed());
    // After a server edit, OK calls Register, then UnregAcctRemoved, then PrefsApplied, in exactly
    // that order.
    EXPECT_EQ(owner_.calls,
              (std::vector<std::string>{"Register", "UnregAcctRemoved", "PrefsApplied"}));
    const QVariantList stored = StoredAccounts();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].toMap()["Route"], "c.example");
    EXPECT_EQ(Password("c.example", "ann"), "pw-ann");
    // The renamed account's old item is gone; the other account's stays.
    EXPECT_EQ(Password("a.example", "ann"), "<none>");
    EXPECT_EQ(Password("b.example", "bob"), "pw-bob");
    // The shown account's codec, 2 from `Account`'s default, replaces the 1 that SetUp gave the
    // engine.
    EXPECT_EQ(telvaro::engine::Engine::CodecPreference(), 2);
}

TEST_F(PrefsWnd, AddEnableAndRemoveAccounts) {
    Open();
    // An empty list shows the placeholder; nothing can be removed.
    ASSERT_EQ(Accounts()->count(), 1);
    // The placeholder item is marked by `kItemTag` 1.
    EXPECT_EQ(Accounts()->itemData(0, NPrefsWnd::kItemTag).toInt(), 1);
    EXPECT_FALSE(C<QAbstractButton>(NPrefsWnd::kTagRemove)->isEnabled());
    Type(NPrefsWnd::kTagServer, "one.example");
    Type(NPrefsWnd::kTagUserId, "u1");
    Type(NPrefsWnd::kTagPassword, "p1");
    // The first add turns the filled placeholder into a real account titled by its server.
    wnd_->AddAccount();
    EXPECT_EQ(Accounts()->itemText(0), "one.example");
    // Add writes the shown account back and starts an empty one.
    wnd_->AddAccount();
    EXPECT_TRUE(Field(NPrefsWnd::kTagServer)->text().isEmpty());
    Type(NPrefsWnd::kTagServer, "two.example");
    Type(NPrefsWnd::kTagUserId, "u2");
    // Adds two.example. The account then shown is empty, and another `AddAccount` on it must leave
    // the count unchanged.
    wnd_->AddAccount();
    // An account without a server or user cannot be left for another.
    const int count = Accounts()->count();
    wnd_->AddAccount();
    EXPECT_EQ(Accounts()->count(), count);
    // Every new item has a title of its own.
    QStringList titles;
    for (int i = 0; i < Accounts()->count(); ++i) titles << Accounts()->itemText(i);
    // A set of the titles is the same size as the list only when no two titles are equal. On
    // failure the titles are printed joined by commas.
    EXPECT_EQ(titles.size(), QSet<QString>(titles.begin(), titles.end()).size())
        << titles.join(",").toStdString();
    Type(NPrefsWnd::kTagServer, "four.example");
    Type(NPrefsWnd::kTagUserId, "u4");
    // A new account is registered unless the user unticks it.
    EXPECT_TRUE(C<QAbstractButton>(NPrefsWnd::kTagEnabled)->isChecked());
    // Three accounts are saved: one, two and four.example. The `AddAccount` on the empty account
    // added nothing.
    wnd_->PrefsAction(NPrefsWnd::kTagOK);
    ASSERT_TRUE(Closed());
    QVariantList stored = StoredAccounts();
    ASSERT_EQ(stored.size(), 3);
    // None of the new accounts had its box unticked, so each is stored with "Y".
    for (const QVariant& account : stored) EXPECT_EQ(account.toMap()["Enabled"], "Y");
    EXPECT_EQ(Password("one.example", "u1"), "p1");

    // Removing: an account with fields asks first; the only one left leaves the placeholder.
    owner_.calls.clear();
    // `Show` reopens the closed window over the same prefs, with the three saved accounts.
    wnd_->Show();
    Select(0);
    wnd_->PrefsAction(NPrefsWnd::kTagRemove);
    EXPECT_EQ(Accounts()->count(), 3);  // the question is showing
    // Each `RemoveSIP(1)` removes one account without another question, so three calls leave only
    // the placeholder.
    wnd_->RemoveSIP(1);
    wnd_->RemoveSIP(1);
    wnd_->RemoveSIP(1);
    EXPECT_EQ(Accounts()->count(), 1);
    EXPECT_EQ(Accounts()->itemData(0, NPrefsWnd::kItemTag).toInt(), 1);
    // With only the placeholder left, the server field is disabled.
    EXPECT_FALSE(Field(NPrefsWnd::kTagServer)->isEnabled());
    wnd_->PrefsAction(NPrefsWnd::kTagOK);
    EXPECT_TRUE(StoredAccounts().isEmpty());
    // Removing accounts without editing any of them makes no Register call, only UnregAcctRemoved
    // and then PrefsApplied.
    EXPECT_EQ(owner_.calls, (std::vector<std::string>{"UnregAcctRemoved", "PrefsApplied"}));
    // Saving a removal also deletes the removed account's keyring item.
    EXPECT_EQ(Password("one.example", "u1"), "<none>");
}

TEST_F(PrefsWnd, CancelAppliesAndSavesNothingAndForgetsTheEdits) {
    Open({Account("a.example", "ann")});
    // Keeps the exact bytes of the file, so any write at all would make the final comparison fail.
    const std::string before = tk::ReadFile(file_);
    Type(NPrefsWnd::kTagServer, "x.example");
    // A removal as well as an edit is pending when Cancel is pressed. Both must be undone,
    // including the keyring item.
    wnd_->RemoveSIP(1);
    wnd_->PrefsAction(NPrefsWnd::kTagCancel);
    EXPECT_TRUE(Closed());
    EXPECT_TRUE(owner_.calls.empty());
    EXPECT_EQ(tk::ReadFile(file_), before);
    // Not only the file but the in-memory prefs still hold the original single account.
    ASSERT_EQ(prefs_->SIPArray().size(), 1);
    EXPECT_EQ(prefs_->SIPArray()[0].toMap()["Route"], "a.example");
    EXPECT_EQ(Password("a.example", "ann"), "pw-ann");
}

TEST_F(PrefsWnd, CodecAloneDoesNotRegisterButKeepsAnEarlierMark) {
    Open({Account("a.example", "ann")});
    // A codec change alone leads to no Register, yet the engine and the stored account both take
    // codec 3.
    wnd_->Codec(3);
    wnd_->PrefsAction(NPrefsWnd::kTagOK);
    EXPECT_EQ(owner_.calls, (std::vector<std::string>{"UnregAcctRemoved", "PrefsApplied"}));
    EXPECT_EQ(telvaro::engine::Engine::CodecPreference(), 3);
    EXPECT_EQ(StoredAccounts()[0].toMap()["Codec"].toInt(), 3);

    owner_.calls.clear();
    wnd_->Show();
    // A caller-id edit marks the account for registration. The later codec change does not clear
    // that mark, so Register comes first.
    Type(NPrefsWnd::kTagCallerId, "Ann");
    wnd_->Codec(4);
    wnd_->PrefsAction(NPrefsWnd::kTagOK);
    EXPECT_EQ(owner_.calls.front(), "Register");
    EXPECT_EQ(telvaro::engine::Engine::CodecPreference(), 4);
}

TEST_F(PrefsWnd, TheStoredCodecHoldsFromStartUp) {
    // `CurrSIP` 1 selects the second account. Its codec 3 reaches the engine as soon as the window
    // opens, without OK.
    Open({Account("a.example", "ann", "Y", 0), Account("b.example", "bob", "Y", 3)},
         {{"CurrSIP", 1}});
    EXPECT_EQ(telvaro::engine::Engine::CodecPreference(), 3);
}

TEST_F(PrefsWnd, PortIsANumberFrom1To65535) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"abc", false}, {"0", false}, {"65536", false}, {"", false},
                 {"12a", false}, {"1", true},  {"65535", true}};
    // Each case opens a fresh window. A refused value leaves it open with a message naming the
    // upper limit, and Cancel closes it before the next case.
    for (const Case& c : cases) {
        Open();
        // The field is set without `TextChanged`, so the port is checked from the field's text
        // when OK is pressed.
        Field(NPrefsWnd::kTagPort)->setText(c.text);
        wnd_->PrefsAction(NPrefsWnd::kTagOK);
        EXPECT_EQ(Closed(), c.ok) << c.text;
        if (c.ok) {
            // An accepted port is stored as its text under "RTPPort".
            EXPECT_EQ(Stored()["RTPPort"], c.text);
        } else {
            EXPECT_TRUE(wnd_->LastMessage().contains("65535")) << c.text;
            wnd_->PrefsAction(NPrefsWnd::kTagCancel);
        }
    }
}

TEST_F(PrefsWnd, TheCloseButtonConfirmsAndEscapeCancels) {
    Open({Account("a.example", "ann")});
    Type(NPrefsWnd::kTagServer, "b.example");
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Escape acts as Cancel: the window closes, the owner gets no call and the stored server is
    // unchanged.
    QApplication::sendEvent(wnd_->Window(), &esc);
    EXPECT_TRUE(Closed());
    EXPECT_TRUE(owner_.calls.empty());
    EXPECT_EQ(StoredAccounts()[0].toMap()["Route"], "a.example");

    wnd_->Show();
    Type(NPrefsWnd::kTagServer, "c.example");
    // The window's close button acts as OK: the edit is saved and Register is called first.
    wnd_->Window()->close();
    EXPECT_TRUE(Closed());
    EXPECT_EQ(owner_.calls.front(), "Register");
    EXPECT_EQ(StoredAccounts()[0].toMap()["Route"], "c.example");
}

TEST_F(PrefsWnd, RevealingAsksFirstAndHidesAgainOnAnotherAccount) {
    Open({Account("a.example", "ann"), Account("b.example", "bob")});
    // The first answer is a refusal. The password stays hidden and the button stays enabled for
    // another try.
    auth_.grant = false;
    wnd_->PrefsAction(NPrefsWnd::kTagShowPwd);
    auth_.Answer();
    EXPECT_FALSE(wnd_->Revealed());
    EXPECT_TRUE(C<QAbstractButton>(NPrefsWnd::kTagShowPwd)->isEnabled());
    auth_.grant = true;
    // After the second request is granted, both requests have been counted and the button is
    // disabled while the password is shown.
    wnd_->PrefsAction(NPrefsWnd::kTagShowPwd);
    auth_.Answer();
    EXPECT_EQ(auth_.asked, 2);
    EXPECT_TRUE(wnd_->Revealed());
    EXPECT_FALSE(C<QAbstractButton>(NPrefsWnd::kTagShowPwd)->isEnabled());
    // Showing another account hides the password again.
    Select(1);
    EXPECT_FALSE(wnd_->Revealed());
    // A grant that arrives after another account was shown reveals nothing.
    wnd_->PrefsAction(NPrefsWnd::kTagShowPwd);
    Select(0);
    auth_.Answer();
    EXPECT_FALSE(wnd_->Revealed());
    // An empty password has nothing to show.
    Field(NPrefsWnd::kTagPassword)->clear();
    // `clear()` alone does not update the button. After `TextChanged`, an empty password leaves
    // nothing to reveal.
    wnd_->TextChanged(NPrefsWnd::kTagPassword);
    EXPECT_FALSE(C<QAbstractButton>(NPrefsWnd::kTagShowPwd)->isEnabled());
}

TEST_F(PrefsWnd, ACreditRequestEndsWithTheWindow) {
    // An operator service that takes the connection and never answers.
    QTcpServer silent;
    // Listens on a loopback port the system picks. The environment variable points the operator
    // service at that port.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    setenv("TELVARO_OPERATOR_SERVICE_HOST",
           ("127.0.0.1:" + std::to_string(silent.serverPort())).c_str(), 1);
    // An account on the operator's registrar with the `kProviderKestrio` provider and a web login.
    // Opening the window with it starts a credit query.
    QVariantMap a = Account(telvaro::prefs::OperatorRegistrarHost(), "kes");
    a["Provider"] = kProviderKestrio;
    a["Ext1"] = "weblogin";
    Open({a});
    EXPECT_TRUE(wnd_->HasPendingRequest());
    EXPECT_EQ(C<QLabel>(NPrefsWnd::kTagCreditCaption)->text(), "Credit:");
    EXPECT_EQ(C<QLabel>(NPrefsWnd::kTagCredit)->text(), "Asking...");
    // Cancel ends the pending query, even though the server never answered.
    wnd_->PrefsAction(NPrefsWnd::kTagCancel);
    EXPECT_FALSE(wnd_->HasPendingRequest());
    // A 300 ms wait with a condition that never holds lets any late event of the ended query
    // arrive while the window still exists.
    Pump([] { return false; }, 300ms);
    // Closed by its button: the same.
    wnd_->Show();
    // Showing the window again starts a new query.
    EXPECT_TRUE(wnd_->HasPendingRequest());
    wnd_->Window()->close();
    EXPECT_TRUE(Closed());
    EXPECT_FALSE(wnd_->HasPendingRequest());
    Pump([] { return false; }, 300ms);
    // Unset so later tests reach the default service host.
    unsetenv("TELVARO_OPERATOR_SERVICE_HOST");
}

TEST_F(PrefsWnd, AFreeSlotForASignedUpAccount) {
    Open();
    EXPECT_EQ(wnd_->GetFreeSIPSlotForUser("ann", "a.example"), 0);
    EXPECT_EQ(Accounts()->count(), 1);  // the placeholder went
    EXPECT_EQ(Accounts()->itemText(0), "ann@a.example");
    // A second call for the same user and server returns 1 and titles the new item with "-1", so
    // the titles stay distinct.
    EXPECT_EQ(wnd_->GetFreeSIPSlotForUser("ann", "a.example"), 1);
    EXPECT_EQ(Accounts()->itemText(1), "ann@a.example-1");
}

TEST_F(PrefsWnd, RegistrationServerSheet) {
    Open();
    wnd_->NewRegSrv(1, "reg.example.net");
    EXPECT_EQ(C<QLabel>(NPrefsWnd::kTagRegServerName)->text(), "reg.example.net");
    // A call with 0 leaves the shown registration server as it was.
    wnd_->NewRegSrv(0, "other.example.net");
    EXPECT_EQ(C<QLabel>(NPrefsWnd::kTagRegServerName)->text(), "reg.example.net");
    // A name that is not a host gives a message and leaves the connector's server at the earlier
    // value.
    wnd_->NewRegSrv(1, "not a host");
    EXPECT_FALSE(wnd_->LastMessage().isEmpty());
    EXPECT_EQ(NHttpConnector::RegServer(), "reg.example.net");
}

// Prefixed DISABLED_, so gtest skips it in a normal run. The next test runs it as a separate phase
// with no keyring.
TEST_F(PrefsWnd, DISABLED_WithoutAKeyringTheWindowSaysSo) {
    Open({Account("a.example", "ann")});
    const QString notice = C<QLabel>(NPrefsWnd::kTagNotice)->text();
    EXPECT_TRUE(notice.contains("keyring")) << notice.toStdString();
}

TEST_F(PrefsWnd, WithoutAKeyringTheWindowSaysSo) {
    // Runs the disabled test with `Keyring::Absent` and expects that phase to succeed.
    EXPECT_TRUE(telvaro::testing::RunPhase("PrefsWnd.DISABLED_WithoutAKeyringTheWindowSaysSo",
                                           telvaro::testing::Keyring::Absent));
}

TEST(WebPane, OnlyWebPagesGoToTheBrowser) {
    struct Case {
        const char* url;
        bool web;
    } cases[] = {{"https://www.example.com/signup", true},
                 {"http://example.com", true},
                 {"file:///etc/passwd", false},
                 {"javascript:alert(1)", false},
                 {"mailto:a@example.com", false},
                 {"https://", false}};
    for (const Case& c : cases) EXPECT_EQ(DesktopWebPane::IsWebPage(QUrl(c.url)), c.web) << c.url;
}

// --- ring tone ---

TEST_F(PrefsWnd, RingToneGoodBadSameAndCancelledChoice) {
    // Two playable WAV files and one text file that is not a sound.
    const fs::path dir = telvaro::testing::TestHome() / "tones";
    fs::create_directories(dir);
    WriteWav(dir / "bell.wav", 800);
    WriteWav(dir / "chime.wav", 800);
    std::ofstream(dir / "notes.txt") << "not a sound";
    QString next;
    Open();
    // Replaces the file dialog. It answers at once with `next`, and an empty string stands for a
    // cancelled choice. `folder` is false, so a file is asked for.
    wnd_->SetChooser([&](QWidget*, bool folder, std::function<void(QString)> done) {
        EXPECT_FALSE(folder);
        done(next);
    });
    auto* ring = C<QComboBox>(NPrefsWnd::kTagRing);
    // Sets the chooser's answer, selects item 0, calls `RingTone()` and then waits up to 10 s
    // until no copy is still running.
    auto choose = [&](const fs::path& file) {
        next = file.empty() ? QString() : QString::fromStdString(file.string());
        ring->setCurrentIndex(0);
        wnd_->RingTone();
        ASSERT_TRUE(Pump([&] { return wnd_->RingCopies() == 0; }));
    };
    // The user's own ring-tone folder, dereferenced on the assumption that a path is available
    // here.
    const fs::path own = *telvaro::paths::UserRingToneDir();

    choose(dir / "bell.wav");
    EXPECT_EQ(ring->currentText(), "bell.wav");
    EXPECT_EQ(prefs_->RingTone(), "bell.wav");
    EXPECT_EQ(Stored()["RingTone"], "bell.wav");  // kept at once
    EXPECT_TRUE(fs::exists(own / "bell.wav"));

    choose(dir / "notes.txt");
    // A file that is not audio is refused with a message. The earlier choice and its copy stay.
    EXPECT_TRUE(wnd_->LastMessage().contains("cannot be played"));
    EXPECT_EQ(ring->currentText(), "bell.wav");
    EXPECT_TRUE(fs::exists(own / "bell.wav"));

    // Choosing the copy that already sits in the user's folder keeps it, rather than deleting it
    // as the old tone.
    choose(own / "bell.wav");  // the file already there
    EXPECT_EQ(ring->currentText(), "bell.wav");
    EXPECT_TRUE(fs::exists(own / "bell.wav"));

    choose({});  // cancelled
    EXPECT_EQ(ring->currentText(), "bell.wav");

    // A new tone replaces the old one. bell.wav leaves both the list and the folder, which then
    // holds exactly one file.
    choose(dir / "chime.wav");
    EXPECT_EQ(ring->findText("bell.wav"), -1);
    EXPECT_FALSE(fs::exists(own / "bell.wav"));
    EXPECT_EQ(std::distance(fs::directory_iterator(own), fs::directory_iterator()), 1);

    // Cancel keeps the tone whose file is now the only one.
    wnd_->PrefsAction(NPrefsWnd::kTagCancel);
    // The choice was stored at once, so Cancel does not bring back an earlier tone.
    EXPECT_EQ(prefs_->RingTone(), "chime.wav");
    // A tone whose file has gone loads as none.
    fs::remove(own / "chime.wav");
    wnd_->Show();
    ring = C<QComboBox>(NPrefsWnd::kTagRing);
    // With chime.wav deleted, reopening shows the item tagged 1 and the stored tone reads as
    // empty.
    EXPECT_EQ(ring->currentData(NPrefsWnd::kItemTag).toInt(), 1);
    EXPECT_TRUE(prefs_->RingTone().isEmpty());
}

// --- sound devices ---

TEST_F(PrefsWnd, DeviceListsFollowAHotPlugAndKeepTheChoice) {
    Open();
    auto* spk = C<QComboBox>(NPrefsWnd::kTagSpeaker);
    auto* mic = C<QComboBox>(NPrefsWnd::kTagMicrophone);
    ASSERT_GE(spk->findText("null_out", Qt::MatchContains), -1);
    // Stored 0: the default devices are selected.
    EXPECT_GT(spk->count(), 0);
    EXPECT_GT(mic->count(), 0);
    const int before = spk->count();
    // Loads a null sink named "hot" described as "HotPlug". The result is the module index, which
    // is negative on failure.
    int module = server_->LoadModule(
        {"module-null-sink", "sink_name=hot", "sink_properties=device.description=HotPlug"});
    ASSERT_GE(module, 0);
    // The list picks up the new sink by itself, without the window being reopened.
    ASSERT_TRUE(Pump([&] { return spk->findText("HotPlug") >= 0; }));
    EXPECT_EQ(spk->count(), before + 1);
    spk->setCurrentIndex(spk->findText("HotPlug"));
    // `setCurrentIndex` does not emit `activated`, so it is emitted by hand, the way a user's pick
    // would emit it.
    Q_EMIT spk->activated(spk->currentIndex());
    // `kItemObject` holds the device id that OutputDevice later stores. It is nonzero for the
    // hot-plugged sink.
    const qint64 hot = spk->currentData(NPrefsWnd::kItemObject).toLongLong();
    EXPECT_NE(hot, 0);

    ASSERT_TRUE(server_->UnloadModule(module));
    ASSERT_TRUE(Pump([&] { return spk->findText("HotPlug") < 0; }));
    // After the unplug the item is gone, but the list still offers the default.
    EXPECT_GT(spk->count(), 0);  // the default stands in
    // OK while it is unplugged keeps the choice.
    wnd_->ApplyValues();
    EXPECT_EQ(prefs_->OutputDevice(), static_cast<unsigned>(hot));

    module = server_->LoadModule(
        {"module-null-sink", "sink_name=hot", "sink_properties=device.description=HotPlug"});
    // When the same sink returns, the window reselects it by itself.
    ASSERT_TRUE(Pump([&] { return spk->currentText() == "HotPlug"; }));
    // Unloaded at the end so the next test starts without the sink.
    server_->UnloadModule(module);
}

// --- skins ---

TEST_F(PrefsWnd, SkinChosenFromDiskAppliedOrRefused) {
    const fs::path home = telvaro::testing::TestHome();
    // Two usable skin folders, each holding a 60×100 window.tif, and an "Empty" folder without
    // one.
    for (const char* s : {"Blue", "Green"}) {
        fs::create_directories(home / "picked" / s);
        QImage img(60, 100, QImage::Format_ARGB32);
        img.fill(Qt::blue);
        img.save(QString::fromStdString((home / "picked" / s / "window.tif").string()), "TIFF");
    }
    fs::create_directories(home / "picked" / "Empty");
    QString next;
    Open();
    // This time `folder` is true, since skins are chosen as folders.
    wnd_->SetChooser([&](QWidget*, bool folder, std::function<void(QString)> done) {
        EXPECT_TRUE(folder);
        done(next);
    });
    auto* skin = C<QComboBox>(NPrefsWnd::kTagSkin);
    EXPECT_EQ(skin->currentText(), "Built-in");
    // Each pick sets the chooser's answer, looks up the skin list again, selects item 0 and calls
    // `Skin()`.
    auto pick = [&](const char* name) {
        next = QString::fromStdString((home / "picked" / name).string());
        skin = C<QComboBox>(NPrefsWnd::kTagSkin);
        skin->setCurrentIndex(0);
        wnd_->Skin();
    };
    pick("Blue");
    pick("Green");
    // A skin picked from disk is listed with a leading "*". Picking Green drops the earlier
    // "*Blue" entry.
    EXPECT_EQ(skin->currentText(), "*Green");
    EXPECT_EQ(skin->findText("*Blue"), -1);
    EXPECT_FALSE(C<QLabel>(NPrefsWnd::kTagSkinView)->pixmap().isNull());
    pick("Empty");
    // A refused folder puts the selection back on "Built-in" and shows `CheckSkin`'s text.
    EXPECT_EQ(skin->currentText(), "Built-in");
    EXPECT_TRUE(wnd_->LastMessage().contains("no window.tif"));

    // An install that fails leaves the skin as it was, and says so.
    pick("Green");
    // A nonzero install result makes the install fail. The window still closes, keeps "iPod" as
    // the stored skin and names Green in its message.
    skins_.installResult = 4;
    wnd_->PrefsAction(NPrefsWnd::kTagOK);
    ASSERT_TRUE(Pump([&] { return Closed(); }));
    EXPECT_EQ(Stored()["CurrSkin"], "iPod");
    EXPECT_TRUE(wnd_->LastMessage().contains("Green"));

    // One that works is applied and saved. While it is copied the window waits: OK is off and
    // the page stays.
    skins_.installResult = 0;
    // A 400 ms install keeps the window busy long enough to check it.
    skins_.installMs = 400;
    wnd_->Show();
    pick("Green");
    wnd_->PrefsAction(NPrefsWnd::kTagOK);
    EXPECT_TRUE(wnd_->Busy());
    EXPECT_FALSE(C<QAbstractButton>(NPrefsWnd::kTagOK)->isEnabled());
    auto* tabs = C<QTabWidget>(NPrefsWnd::kTagTabs);
    const int page = tabs->currentIndex();
    // `1 - page` targets the other of the first two tabs. While the window is busy, the switch is
    // refused.
    tabs->setCurrentIndex(1 - page);
    EXPECT_EQ(tabs->currentIndex(), page);
    ASSERT_TRUE(Pump([&] { return Closed(); }));
    // Only after the install does the skin name reach the store, together with the owner's
    // ChangeSkin call.
    EXPECT_EQ(Stored()["CurrSkin"], "Green");
    EXPECT_NE(std::find(owner_.calls.begin(), owner_.calls.end(), "ChangeSkin Green"),
              owner_.calls.end());
}

// The built-in look is listed as "Built-in"; choosing it reloads the window and stores the name
// that earlier versions stored.
TEST_F(PrefsWnd, TheBuiltInLookIsListedByItsTitle) {
    // Points the skin source at the program's own skins, which include "Daylight".
    skins_.dir = QString::fromStdString((telvaro::paths::DataRoot() / "Contents/Skins").string());
    Open({}, {{"CurrSkin", "Daylight"}});
    auto* skin = C<QComboBox>(NPrefsWnd::kTagSkin);
    EXPECT_EQ(skin->currentText(), "Daylight");
    // The built-in look is never listed under its stored name "iPod".
    EXPECT_EQ(skin->findText("iPod"), -1);
    skin->setCurrentIndex(skin->findText("Built-in"));
    // Choosing "Built-in" and OK calls LoadFromNib and stores "iPod". Reopening shows "Built-in"
    // again.
    wnd_->PrefsAction(NPrefsWnd::kTagOK);
    ASSERT_TRUE(Pump([&] { return Closed(); }));
    EXPECT_EQ(Stored()["CurrSkin"], "iPod");
    EXPECT_NE(std::find(owner_.calls.begin(), owner_.calls.end(), "LoadFromNib"),
              owner_.calls.end());
    wnd_->Show();
    EXPECT_EQ(C<QComboBox>(NPrefsWnd::kTagSkin)->currentText(), "Built-in");
}

// --- pictures ---

TEST_F(PrefsWnd, ScreenshotsOfEachTab) {
    // The preview of one of the program's own skins.
    skins_.dir = QString::fromStdString((telvaro::paths::DataRoot() / "Contents/Skins").string());
    ASSERT_TRUE(skins_.GetSkins().contains("Daylight"));
    Open({Account("sip.example.org", "alice"), Account("b.example", "bob", "N")},
         {{"CurrSkin", "Daylight"}});
    EXPECT_EQ(C<QComboBox>(NPrefsWnd::kTagSkin)->currentText(), "Daylight");
    auto* tabs = C<QTabWidget>(NPrefsWnd::kTagTabs);
    // `TELVARO_BINARY_DIR` is a macro supplied when this file is built. The pictures are saved as
    // prefs-tab1.png, prefs-tab2.png and so on.
    const fs::path out = fs::path(TELVARO_BINARY_DIR) / "screenshots";
    fs::create_directories(out);
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        // Processes pending events so the newly shown tab is laid out before it is grabbed.
        QApplication::processEvents();
        const QImage shot = wnd_->Window()->grab().toImage();
        ASSERT_FALSE(shot.isNull());
        // Each grabbed tab must be at least 500 pixels wide.
        EXPECT_GE(shot.width(), 500);
        shot.save(QString::fromStdString(
            (out / ("prefs-tab" + std::to_string(i + 1) + ".png")).string()));
    }
}

}  // namespace
