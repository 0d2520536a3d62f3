// The preferences window over the running engine, as the program joins them: accounts enabled,
// disabled or edited in the window are registered and unregistered at a real kamailio on loopback
// when the window is confirmed, and not at all when it is cancelled. Offscreen, with a real store
// and gnome-keyring in a private D-Bus session (main() in the test kit's keyring_session.cpp).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>

#include <memory>

#include "prefs_glue.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/testkit/keyring_session.h"
#include "telvaro/testkit/qt_events.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/testkit_sip.h"
#include "telvaro/testkit/web_stub.h"
#include "telvaro/ui/common/authorizer.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/main/look.h"

namespace tk = telvaro::testkit;
using namespace std::chrono_literals;

namespace {

bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 15000ms) {
    return tk::PumpUntil(cond, timeout);
}

struct NoAuth : telvaro::ui::Authorizer {
    void IsUserAuthorized(QWidget*, std::function<void(bool)> done) override { done(false); }
};

TEST(PrefsAndEngine, OkRegistersAndUnregistersCancelDoesNothing) {
    tk::Kamailio kamailio(tk::FreeUdpPort());
    ASSERT_TRUE(kamailio.ready()) << kamailio.log();
    const QString server = QStringLiteral("127.0.0.1:%1").arg(kamailio.port());

    telvaro::settings::UserDefaults store{telvaro::testing::TestHome() / "engine.json"};
    NPrefs prefs(store);
    telvaro::engine::Session session;
    session.SetReleasedLineState(LINE_ON);
    telvaro::engine::Engine engine(session);
    telvaro::ui::BuiltInLook look;
    NMainWnd wnd(prefs, session, engine, look);
    telvaro::app::EngineSkins skins;
    NoAuth auth;
    telvaro::app::PrefsOwner owner(wnd, prefs, engine);
    NPrefsWnd prefsWnd(prefs, skins, auth);
    prefsWnd.SetDelegate(&owner);
    auto field = [&](int tag) { return qobject_cast<QLineEdit*>(prefsWnd.Control(tag)); };
    auto enabled = [&] {
        return qobject_cast<QAbstractButton*>(prefsWnd.Control(NPrefsWnd::kTagEnabled));
    };

    // A new account is enabled: registered on OK.
    prefsWnd.Show();
    prefsWnd.AddAccount();
    field(NPrefsWnd::kTagServer)->setText(server);
    field(NPrefsWnd::kTagUserId)->setText("alice");
    field(NPrefsWnd::kTagPassword)->setText("secret");
    prefsWnd.TextChanged(NPrefsWnd::kTagServer);
    EXPECT_TRUE(enabled()->isChecked());
    prefsWnd.PrefsAction(NPrefsWnd::kTagOK);
    ASSERT_EQ(prefsWnd.Window(), nullptr);
    ASSERT_TRUE(Pump([&] { return engine.RegisteredCount() == 1; })) << kamailio.log();

    // Disabled, then cancelled: nothing is sent, the account stays registered and enabled.
    prefsWnd.Show();
    enabled()->click();
    prefsWnd.PrefsAction(NPrefsWnd::kTagCancel);
    Pump([] { return false; }, 1000ms);
    EXPECT_EQ(engine.RegisteredCount(), 1);
    EXPECT_EQ(prefs.SIPArray()[0].toMap()["Enabled"], "Y");

    // Disabled and confirmed: unregistered.
    prefsWnd.Show();
    enabled()->click();
    prefsWnd.PrefsAction(NPrefsWnd::kTagOK);
    EXPECT_TRUE(Pump([&] { return engine.RegisteredCount() == 0; })) << kamailio.log();
    EXPECT_EQ(prefs.SIPArray()[0].toMap()["Enabled"], "N");

    // Enabled again: registered again.
    prefsWnd.Show();
    enabled()->click();
    prefsWnd.PrefsAction(NPrefsWnd::kTagOK);
    EXPECT_TRUE(Pump([&] { return engine.RegisteredCount() >= 1; })) << kamailio.log();

    // An account made by a sign-up with the registration server's provider: registered on OK.
    tk::WebStub stub;
    ASSERT_TRUE(stub.Ok()) << stub.Problem();
    qputenv("TELVARO_REGISTRATION_HOST", stub.Host().toUtf8());
    stub.Route("/tlreg.php", tk::WebStub::Body("1.0&A&bob&" + server + "&"));
    prefsWnd.Show();
    auto* tabs = qobject_cast<QTabWidget*>(prefsWnd.Control(NPrefsWnd::kTagTabs));
    tabs->setCurrentIndex(0);
    auto* providers = qobject_cast<QComboBox*>(prefsWnd.Control(NPrefsWnd::kTagOperator));
    providers->setCurrentIndex(providers->findData(kProviderQivo, NPrefsWnd::kItemTag));
    prefsWnd.ChangeOperator();
    auto* form = prefsWnd.CurrentView();
    ASSERT_NE(form, nullptr);
    auto formField = [&](int tag) { return telvaro::ui::ViewWithTag<QLineEdit>(form, tag); };
    formField(NPrefsWnd::kFormUser)->setText("bob");
    formField(NPrefsWnd::kFormPass)->setText("secret");
    formField(NPrefsWnd::kFormPass2)->setText("secret");
    formField(NPrefsWnd::kFormEmail)->setText("bob@mail.test");
    prefsWnd.PrefsAction(NPrefsWnd::kTagSignup);
    ASSERT_TRUE(Pump([&] { return prefsWnd.ResultSheet() != nullptr; }));
    prefsWnd.ResultSheet()->findChild<QAbstractButton*>("iRegOKBtn")->click();
    prefsWnd.PrefsAction(NPrefsWnd::kTagOK);
    ASSERT_EQ(prefsWnd.Window(), nullptr);
    EXPECT_TRUE(Pump([&] { return engine.RegisteredCount() == 2; })) << kamailio.log();
    qunsetenv("TELVARO_REGISTRATION_HOST");

    engine.UnregisterAll();
    Pump([&] { return engine.RegisteredCount() == 0; }, 5000ms);
    engine.Release();
}

}  // namespace
