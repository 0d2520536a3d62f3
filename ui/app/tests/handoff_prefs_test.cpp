// From the main window's preferences button to a registration at kamailio, as the program joins
// the windows: an account typed into the preferences window and confirmed with OK is registered
// and the main window says so. Offscreen, with gnome-keyring in a private D-Bus session (main() in
// the test kit's keyring_session.cpp).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <memory>

#include "prefs_glue.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/testkit/keyring_session.h"
#include "telvaro/testkit/qt_events.h"
#include "telvaro/testkit/testkit_sip.h"
#include "telvaro/ui/app/main_wnd_wiring.h"
#include "telvaro/ui/common/authorizer.h"

namespace {

namespace tk = telvaro::testkit;
using namespace std::chrono_literals;

const tk::TempDir& Home() {
    static const tk::TempDir home("ui-app-handoff-prefs");
    return home;
}

struct NoAuth : telvaro::ui::Authorizer {
    void IsUserAuthorized(QWidget*, std::function<void(bool)> done) override { done(false); }
};

// A click where the user clicks: the middle of a push button, the indicator of a box.
void Press(QWidget* widget) {
    ASSERT_TRUE(widget);
    ASSERT_TRUE(widget->isEnabled());
    const QPoint at = qobject_cast<QPushButton*>(widget) != nullptr
                          ? widget->rect().center()
                          : QPoint(6, widget->height() / 2);
    QTest::mouseClick(widget, Qt::LeftButton, {}, at);
}

class PrefsHandoff : public telvaro::app::testing::MainWndWiring {
  protected:
    PrefsHandoff() : MainWndWiring("ui_app_handoff_prefs_test", Home()) {}
    void SetUp() override {
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
        session_.SetReleasedLineState(LINE_ON);
        MainWndWiring::SetUp();
        engine_->Start("", 0, 0);
        ASSERT_TRUE(engine_->Running());
    }
    void Join() override {
        preferences_ = std::make_unique<telvaro::app::Preferences>(*wnd_, *prefs_, *engine_, auth_);
    }
    void TearDown() override {
        if (engine_) {
            engine_->UnregisterAll();
            tk::PumpUntil([&] { return engine_->RegisteredCount() == 0; }, 5s);
        }
        preferences_.reset();
        MainWndWiring::TearDown();
        engine_.reset();
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
    }

    NoAuth auth_;
    std::unique_ptr<telvaro::app::Preferences> preferences_;
};

TEST_F(PrefsHandoff, AnAccountTypedInThePreferencesRegistersOnOK) {
    tk::Kamailio kamailio(tk::FreeUdpPort());
    ASSERT_TRUE(kamailio.ready()) << kamailio.log();
    const QString server = QStringLiteral("127.0.0.1:%1").arg(kamailio.port());

    Click(23);
    NPrefsWnd& prefs = preferences_->window;
    ASSERT_TRUE(prefs.Window());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(prefs.Window()));
    auto* tabs = qobject_cast<QTabWidget*>(prefs.Control(NPrefsWnd::kTagTabs));
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->widget(i)->property("identifier").toString() == "2") tabs->setCurrentIndex(i);
    auto control = [&](int tag) { return prefs.Control(tag); };
    Press(control(NPrefsWnd::kTagAdd));
    QTest::keyClicks(control(NPrefsWnd::kTagServer), server);
    QTest::keyClicks(control(NPrefsWnd::kTagUserId), "alice");
    QTest::keyClicks(control(NPrefsWnd::kTagPassword), "secret");
    // A new account is to be used: its box starts ticked.
    auto* enabled = qobject_cast<QAbstractButton*>(control(NPrefsWnd::kTagEnabled));
    ASSERT_TRUE(enabled);
    EXPECT_TRUE(enabled->isChecked());
    EXPECT_EQ(engine_->RegisteredCount(), 0);
    Press(control(NPrefsWnd::kTagOK));
    EXPECT_EQ(prefs.Window(), nullptr);

    ASSERT_TRUE(tk::PumpUntil([&] { return engine_->RegisteredCount() == 1; }, 15s))
        << kamailio.log();
    EXPECT_TRUE(tk::PumpUntil(
        [&] { return wnd_->FieldView(NMainWnd::kStatus)->text().contains("alice"); }, 5s))
        << wnd_->FieldView(NMainWnd::kStatus)->text().toStdString();
}

}  // namespace
