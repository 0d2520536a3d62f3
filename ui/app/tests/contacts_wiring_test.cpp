// The address book and the history as the program connects them to the main window, offscreen:
// its buttons open them, the calls it records land in the history with the address book's names,
// the missed-call mark follows the history, and terminating writes both files.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTabBar>
#include <QTableView>

#include <cstdlib>
#include <memory>

#include "contacts.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/ui/app/main_wnd_wiring.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/main/look.h"

namespace {

namespace tk = telvaro::testkit;
using telvaro::contacts::NCalls;

// One home for the program: the process's user defaults keep the path they were first given.
const tk::TempDir& Home() {
    static const tk::TempDir home("ui-app-contacts");
    return home;
}

class Wiring : public telvaro::app::testing::MainWndWiring {
  protected:
    Wiring() : MainWndWiring("ui_app_contacts_test", Home()) {}
    void SetUp() override {
        std::filesystem::remove(home_ / "data/Dravik/AddrBook");
        MainWndWiring::SetUp();
    }
};

TEST_F(Wiring, ACallerIsNamedRecordedAndTheMarkGoesWhenSeen) {
    contacts_->book.AddUser("Ann", "100", "pbx.example");
    // Two callers ring and are missed: the one in the address book gets its name there.
    wnd_->DisplayCaller("<sip:100@pbx.example>", 1);
    wnd_->DisplayCaller("\"Bob\" <sip:200@pbx.example>", 2);
    wnd_->ShowMissedSymbol(true);
    const auto& missed = contacts_->calls.List(NCalls::kMissed);
    ASSERT_EQ(missed.size(), 2u);
    EXPECT_EQ(missed[1]->iNumber, "Ann (100)");
    EXPECT_EQ(missed[0]->iNumber, "Bob (200)");
    // The second is answered: it moves to the answered list.
    wnd_->AddCallingNumberTo(1);
    EXPECT_EQ(contacts_->calls.List(NCalls::kMissed).size(), 1u);
    ASSERT_EQ(contacts_->calls.List(NCalls::kAnswered).size(), 1u);

    // The mark opens the missed calls; seeing the last unseen one hides it.
    auto* mark = wnd_->Window()->findChild<QAbstractButton*>("iMc");
    ASSERT_TRUE(mark && !mark->isHidden());
    Click(30);
    ASSERT_TRUE(contacts_->callsWnd.Window());
    EXPECT_EQ(contacts_->callsWnd.Tabs()->currentIndex(), NCalls::kMissed);
    contacts_->callsWnd.Browser()->selectRow(0);
    EXPECT_TRUE(mark->isHidden());
}

TEST_F(Wiring, TheButtonsOpenTheWindowsAndTerminatingSavesBoth) {
    Click(22);
    ASSERT_TRUE(contacts_->bookWnd.Window());
    EXPECT_TRUE(contacts_->bookWnd.Window()->isVisible());
    Click(24);
    ASSERT_TRUE(contacts_->callsWnd.Window());
    EXPECT_EQ(contacts_->callsWnd.Tabs()->currentIndex(), NCalls::kDialled);
    contacts_->callsWnd.Tabs()->setCurrentIndex(NCalls::kAnswered);

    contacts_->bookWnd.tact(telvaro::contacts::NAddrBook::kTagAdd);
    contacts_->bookWnd.DrawerName()->setText("Zoe");
    contacts_->bookWnd.DrawerNumber()->setText("777");
    wnd_->RequestQuit();
    ASSERT_TRUE(wnd_->Terminated());
    EXPECT_FALSE(contacts_->bookWnd.Window());
    EXPECT_FALSE(contacts_->callsWnd.Window());

    const std::string rows = [&] {
        const auto log = home_ / "sqlite.log";
        tk::RunCommand({"sqlite3", "-batch", (home_ / "data/Dravik/AddrBook").string(),
                        "select Name || '|' || Tel from ADDRBOOK;"},
                       std::chrono::milliseconds(10000), log);
        return tk::ReadFile(log);
    }();
    EXPECT_EQ(rows, "Zoe|777\n");
    const QJsonObject saved =
        QJsonDocument::fromJson(
            QByteArray::fromStdString(tk::ReadFile(home_ / "config/Dravik/Telvaro.json")))
            .object();
    EXPECT_EQ(saved["Calls"].toObject()["CurrTab"].toInt(), NCalls::kAnswered);
}

}  // namespace
