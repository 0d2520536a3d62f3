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
#include "telvaro/ui/app/main_wnd_wiring.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/main/look.h"

namespace {

namespace tk = telvaro::testkit;
using telvaro::contacts::peers::NRdvRow;

// The temporary home is a function-local static, so it is made on the first call and shared by
// every case in the program.
const tk::TempDir& Home() {
    static const tk::TempDir home("ui-app-people");
    return home;
}

class People : public telvaro::app::testing::MainWndWiring {
  protected:
    People() : MainWndWiring("ui_app_people_test", Home()) {}
    // The bus address points into that home at "no-bus", which does not exist. It is set before
    // the base SetUp so that whatever the base starts sees it.
    void SetUp() override {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(),
                 1);
        MainWndWiring::SetUp();
    }
    // The People object is built from the base's window, preferences and address book, so those
    // must exist before Join runs.
    void Join() override {
        people_ = std::make_unique<telvaro::app::People>(*wnd_, *prefs_, contacts_->book);
    }
    // people_ is destroyed first, before the base tears down the objects it was built from.
    void TearDown() override {
        people_.reset();
        MainWndWiring::TearDown();
    }

    std::unique_ptr<telvaro::app::People> people_;
};

TEST_F(People, ThePeersButtonOpensTheWindowAndPeersGoToTheAddressBook) {
    // Nothing is announced before 5 s have passed; then the missing daemon is found and told.
    EXPECT_TRUE(people_->bonjour.Available());
    EXPECT_FALSE(people_->bonjour.ServiceStarted());
    // Available() turns false only once the missing daemon is noticed. This waits up to 15 s for
    // that.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !people_->bonjour.Available(); }, 15000));
    EXPECT_FALSE(people_->bonjour.ServiceStarted());

    // iSpec holds newline-separated fields. The test expects its second line as the book entry's
    // number ("55") and its third as its server ("sip.example").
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

    // Row 0 is the only found host, the one added above.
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
    // A second click must bring back the same window object, not make a new one. After Close,
    // Window() is null.
    Click(31);
    EXPECT_EQ(people_->searchWnd.Window(), window);
    people_->searchWnd.Close();
    EXPECT_FALSE(people_->searchWnd.Window());
}

}  // namespace
