// The peers and directory-search windows as the program connects them to the main window,
// offscreen, without an Avahi daemon (the system bus is a path that does not exist).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

#include <cstdlib>
#include <memory>

#include "contacts.h"
#include "people.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/main/look.h"

namespace {

namespace tk = telvaro::testkit;
using telvaro::contacts::peers::NRdvRow;

void App() {
    static int argc = 1;
    static char name[] = "ui_app_people_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
}

const tk::TempDir& Home() {
    static const tk::TempDir home("ui-app-people");
    return home;
}

class People : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(),
                 1);
        App();
        calltable_reset();
        prefs_ = std::make_unique<NPrefs>();
        engine_ = std::make_unique<telvaro::engine::Engine>(session_);
        wnd_ = std::make_unique<NMainWnd>(*prefs_, session_, *engine_, look_);
        contacts_ = std::make_unique<telvaro::app::Contacts>(*wnd_);
        people_ = std::make_unique<telvaro::app::People>(*wnd_, *prefs_, contacts_->book);
        ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    }
    void TearDown() override {
        people_.reset();
        contacts_.reset();
        wnd_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        calltable_reset();
    }
    void Click(int tag) {
        auto* button = telvaro::ui::ViewWithTag<QAbstractButton>(wnd_->Window(), tag);
        ASSERT_TRUE(button) << tag;
        button->click();
    }

    const tk::TempDir& home_ = Home();
    std::unique_ptr<NPrefs> prefs_;
    telvaro::engine::Session session_;
    std::unique_ptr<telvaro::engine::Engine> engine_;
    telvaro::ui::BuiltInLook look_;
    std::unique_ptr<NMainWnd> wnd_;
    std::unique_ptr<telvaro::app::Contacts> contacts_;
    std::unique_ptr<telvaro::app::People> people_;
};

TEST_F(People, ThePeersButtonOpensTheWindowAndPeersGoToTheAddressBook) {
    // Nothing is announced before 5 s have passed; then the missing daemon is found and told.
    EXPECT_TRUE(people_->bonjour.Available());
    EXPECT_FALSE(people_->bonjour.ServiceStarted());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !people_->bonjour.Available(); }, 15000));
    EXPECT_FALSE(people_->bonjour.ServiceStarted());

    NRdvRow anna;
    anna.iName = "Office";
    anna.iDomain = "local";
    anna.iIPAddr = "127.0.0.1";
    anna.iSpec = "Anna\n55\nsip.example";
    people_->bonjour.AddFoundHost(anna);
    Click(33);
    QWidget* window = people_->bonjourWnd.Window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(people_->bonjourWnd.Notice()->isHidden());

    people_->bonjourWnd.Browser()->selectRow(0);
    people_->bonjourWnd.AddToAB();
    ASSERT_EQ(contacts_->book.Nodes().size(), 1u);
    EXPECT_EQ(contacts_->book.Nodes()[0]->iNumber, "55");
    EXPECT_EQ(contacts_->book.Nodes()[0]->iServer, "sip.example");
    // Adding shows the address book.
    ASSERT_TRUE(contacts_->bookWnd.Window());
    EXPECT_TRUE(contacts_->bookWnd.Window()->isVisible());
}

TEST_F(People, TheSearchButtonOpensOneSearchWindow) {
    Click(31);
    QWidget* window = people_->searchWnd.Window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    Click(31);
    EXPECT_EQ(people_->searchWnd.Window(), window);
    people_->searchWnd.Close();
    EXPECT_FALSE(people_->searchWnd.Window());
}

}  // namespace
