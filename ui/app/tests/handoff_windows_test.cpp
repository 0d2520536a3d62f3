// From one window's widget to the next window, as the program joins them, offscreen: the address
// book's Message item opens the contact's chat, the history's and the peers window's menus add to
// the address book, a search's result goes there too, the main menu opens the support and update
// windows, and the address book's own controls edit what it stores.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include "maintenance_glue.h"
#include "people.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/testkit/qt_events.h"
#include "telvaro/testkit/web_stub.h"
#include "telvaro/ui/app/main_wnd_wiring.h"
#include "telvaro/ui/contacts/NAddrBookWnd.h"
#include "telvaro/ui/contacts/NBonjourWnd.h"
#include "telvaro/ui/contacts/NCallsWnd.h"
#include "telvaro/ui/contacts/NSMS.h"
#include "telvaro/ui/contacts/NSearchWnd.h"
#include "telvaro/ui/maintenance/NCrashLog.h"

namespace {

namespace tk = telvaro::testkit;
using telvaro::contacts::NAddrBook;
using telvaro::contacts::NCalls;
using telvaro::contacts::NCRow;

const tk::TempDir& Home() {
    static const tk::TempDir home("ui-app-handoff-windows");
    return home;
}

QPoint RowCenter(QTableView* table, int row) {
    return table->visualRect(table->model()->index(row, 0)).center();
}

void ClickRow(QTableView* table, int row, Qt::MouseButton button = Qt::LeftButton) {
    ASSERT_TRUE(table);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(table->window()));
    QTest::mouseClick(table->viewport(), button, {}, RowCenter(table, row));
}

// Right-clicks `row` and picks the menu's item of `tag` (-1: its only item) with the mouse.
void ChooseFromMenu(QTableView* table, int row, QMenu* menu, int tag) {
    ASSERT_TRUE(menu);
    ClickRow(table, row, Qt::RightButton);
    // The window system turns a right click into a menu request; the test sends it.
    const QPoint at = RowCenter(table, row);
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, table->viewport()->mapToGlobal(at));
    QApplication::sendEvent(table->viewport(), &request);
    ASSERT_TRUE(tk::PumpUntil([&] { return menu->isVisible(); }, std::chrono::seconds(5)));
    for (QAction* a : menu->actions()) {
        if (tag >= 0 && a->property("tag").toInt() != tag) continue;
        ASSERT_TRUE(a->isEnabled());
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
        return;
    }
    FAIL() << "no item " << tag;
}

void PressToolbarItem(QToolBar* bar, QAction* item) {
    ASSERT_TRUE(bar && item);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(bar->window()));
    ASSERT_TRUE(item->isEnabled());
    QWidget* button = bar->widgetForAction(item);
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
}

// Opens the main window's menu as a right click does and picks the item titled by `key`.
void ChooseFromMainMenu(QWidget* window, const char* key) {
    ASSERT_TRUE(window);
    const QString title = telvaro::strings::Localized(key);
    bool chosen = false;
    QTimer poll;
    int ticks = 0;
    // The menu runs its own loop: the timer picks the item from inside it, or gives up.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) {
            if (++ticks > 250) poll.stop();
            return;
        }
        poll.stop();
        for (QAction* a : menu->actions()) {
            if (a->text() != title) continue;
            chosen = true;
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
            return;
        }
        menu->close();
    });
    poll.start(20);
    const QPoint at(20, 20);
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, window->mapToGlobal(at));
    QApplication::sendEvent(window, &request);
    EXPECT_TRUE(chosen) << key;
}

// Every label text of the shown windows.
QStringList ShownTexts() {
    QStringList texts;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        for (QLabel* label : top->findChildren<QLabel*>())
            if (label->isVisible()) texts << label->text();
    }
    return texts;
}

class Windows : public telvaro::app::testing::MainWndWiring {
  protected:
    Windows() : MainWndWiring("ui_app_handoff_windows_test", Home()) {}
    void SetUp() override {
        // No Avahi daemon: the system bus is a path that does not exist.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(),
                 1);
        std::filesystem::remove(home_ / "data/Dravik/AddrBook");
        MainWndWiring::SetUp();
    }
    void Join() override {
        people_ = std::make_unique<telvaro::app::People>(*wnd_, *prefs_, contacts_->book);
        telvaro::app::ConnectMaintenance(*wnd_);
    }
    void TearDown() override {
        NSMS::EndOfPhone();
        people_.reset();
        MainWndWiring::TearDown();
    }

    std::unique_ptr<telvaro::app::People> people_;
};

TEST_F(Windows, TheAddressBooksMessageItemOpensTheContactsChat) {
    contacts_->book.AddUser("Ann", "5201", "pbx.example");
    contacts_->book.AddUser("Bob", "5202", "pbx.example");
    Click(22);
    auto& wnd = contacts_->bookWnd;
    ASSERT_TRUE(wnd.Window());
    auto rowOf = [&](const QString& number) {
        const auto& rows = contacts_->book.Nodes();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->iNumber == number) return static_cast<int>(i);
        return -1;
    };
    ClickRow(wnd.Browser(), rowOf("5202"));
    ASSERT_EQ(wnd.SelectedRow(), rowOf("5202"));
    PressToolbarItem(wnd.Toolbar(), wnd.ToolbarItem(NAddrBook::kTagChat));
    NSMS* chat = NSMS::Find("5202");
    ASSERT_TRUE(chat);
    ASSERT_TRUE(chat->Window());
    EXPECT_TRUE(chat->Window()->isVisible());
    EXPECT_EQ(NSMS::Find("5201"), nullptr);

    // The table's menu item does the same.
    ChooseFromMenu(wnd.Browser(), rowOf("5201"), wnd.ContextMenu(), NAddrBook::kTagChat);
    ASSERT_TRUE(NSMS::Find("5201"));
    EXPECT_TRUE(NSMS::Find("5201")->Window()->isVisible());
}

TEST_F(Windows, TheHistorysMenuAddsTheCallerToTheAddressBook) {
    contacts_->calls.AddCall(NCRow::Make("", "5301", "pbx.example"), NCalls::kDialled);
    Click(24);
    auto& wnd = contacts_->callsWnd;
    ASSERT_TRUE(wnd.Window());
    ClickRow(wnd.Browser(), 0);
    ChooseFromMenu(wnd.Browser(), 0, wnd.ContextMenu(), NCalls::kTagAddToAddressBook);
    ASSERT_EQ(contacts_->book.Nodes().size(), 1u);
    EXPECT_EQ(contacts_->book.Nodes()[0]->iNumber, "5301");
    EXPECT_EQ(contacts_->book.Nodes()[0]->iServer, "pbx.example");
    ASSERT_TRUE(contacts_->bookWnd.Window());
    EXPECT_TRUE(contacts_->bookWnd.Window()->isVisible());
}

TEST_F(Windows, ThePeersMenuAddsThePeerToTheAddressBook) {
    telvaro::contacts::peers::NRdvRow peer;
    peer.iName = "Office";
    peer.iDomain = "local";
    peer.iIPAddr = "127.0.0.1";
    peer.iSpec = "Anna\n5501\npbx.example";
    people_->bonjour.AddFoundHost(peer);
    Click(33);
    auto& wnd = people_->bonjourWnd;
    ASSERT_TRUE(wnd.Window());
    ClickRow(wnd.Browser(), 0);
    ChooseFromMenu(wnd.Browser(), 0, wnd.ContextMenu(), -1);
    ASSERT_EQ(contacts_->book.Nodes().size(), 1u);
    EXPECT_EQ(contacts_->book.Nodes()[0]->iName, "Anna");
    EXPECT_EQ(contacts_->book.Nodes()[0]->iNumber, "5501");
    EXPECT_EQ(contacts_->book.Nodes()[0]->iServer, "pbx.example");
    ASSERT_TRUE(contacts_->bookWnd.Window());
    EXPECT_TRUE(contacts_->bookWnd.Window()->isVisible());
}

// A name typed into the search window and Find: the directory's answer lists a user, whom the
// table's menu adds to the program's address book.
TEST_F(Windows, ASearchResultGoesToTheAddressBookFromItsMenu) {
    tk::WebStub directory;
    ASSERT_TRUE(directory.Ok()) << directory.Problem();
    qputenv("TELVARO_REGISTRATION_HOST", directory.Host().toUtf8());
    directory.Route("/tlreg.php", tk::WebStub::Body("1.0&0&skip&Ann&5601&F&PL&a@x.test&Lodz&7&"));
    Click(31);
    auto& wnd = people_->searchWnd;
    ASSERT_TRUE(wnd.Window());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wnd.Window()));
    QTest::keyClicks(wnd.NameField(), "Ann");
    QTest::mouseClick(wnd.FindButton(), Qt::LeftButton);
    ASSERT_TRUE(tk::PumpUntil([&] { return wnd.Browser()->model()->rowCount() == 1; },
                              std::chrono::seconds(20)));
    const auto asked = directory.Requests("/tlreg.php");
    ASSERT_EQ(asked.size(), 1u);
    bool named = false;
    for (const auto& [key, value] : tk::WebStub::Items(asked[0]))
        named |= key == "user" && value == "Ann";
    EXPECT_TRUE(named);

    ClickRow(wnd.Browser(), 0);
    ChooseFromMenu(wnd.Browser(), 0, wnd.ContextMenu(), -1);
    qunsetenv("TELVARO_REGISTRATION_HOST");
    ASSERT_EQ(contacts_->book.Nodes().size(), 1u);
    EXPECT_EQ(contacts_->book.Nodes()[0]->iName, "Ann");
    EXPECT_EQ(contacts_->book.Nodes()[0]->iNumber, "5601");
    ASSERT_TRUE(contacts_->bookWnd.Window());
    EXPECT_TRUE(contacts_->bookWnd.Window()->isVisible());
}

TEST_F(Windows, TheMainMenuOpensTheSupportWindowAndChecksForUpdates) {
    ChooseFromMainMenu(wnd_->Window(), "MenuSupport");
    auto* support = wnd_->findChild<NCrashLog*>();
    ASSERT_TRUE(support);
    ASSERT_TRUE(support->Window());
    EXPECT_TRUE(support->Window()->isVisible());
    support->Window()->close();

    // Without a key or an https server the check ends at once, and says why.
    qputenv("TELVARO_UPDATE_PUBLIC_KEY", "");
    qputenv("TELVARO_UPDATE_BASE", "http://127.0.0.1:9/");
    ChooseFromMainMenu(wnd_->Window(), "MenuCheckForUpdate");
    const QStringList why = {telvaro::strings::Localized("UpdNoKey").arg("Telvaro"),
                             telvaro::strings::Localized("UpdNoServer").arg("Telvaro")};
    EXPECT_TRUE(tk::PumpUntil(
        [&] {
            for (const QString& text : ShownTexts())
                if (why.contains(text)) return true;
            return false;
        },
        std::chrono::seconds(10)))
        << ShownTexts().join('|').toStdString();
}

TEST_F(Windows, TheAddressBooksToolbarAndDrawerEditTheStore) {
    Click(22);
    auto& wnd = contacts_->bookWnd;
    ASSERT_TRUE(wnd.Window());
    // Add opens the drawer on a new row; what is typed there is written back on leaving it.
    PressToolbarItem(wnd.Toolbar(), wnd.ToolbarItem(NAddrBook::kTagAdd));
    ASSERT_EQ(contacts_->book.Nodes().size(), 1u);
    ASSERT_TRUE(wnd.DrawerOpen());
    QTest::keyClicks(wnd.DrawerName(), "Zoe");
    QTest::keyClicks(wnd.DrawerNumber(), "5401");
    QTest::keyClicks(wnd.DrawerServer(), "pbx.example");
    PressToolbarItem(wnd.Toolbar(), wnd.ToolbarItem(NAddrBook::kTagAdd));
    ASSERT_EQ(contacts_->book.Nodes().size(), 2u);
    const auto zoe = contacts_->book.NameForNumber("5401");
    ASSERT_TRUE(zoe.has_value());
    EXPECT_EQ(*zoe, "Zoe");

    // Delete removes the selected one only.
    ClickRow(wnd.Browser(), wnd.SelectedRow());
    const int before = static_cast<int>(contacts_->book.Nodes().size());
    PressToolbarItem(wnd.Toolbar(), wnd.ToolbarItem(NAddrBook::kTagDelete));
    EXPECT_EQ(static_cast<int>(contacts_->book.Nodes().size()), before - 1);
    EXPECT_TRUE(contacts_->book.NameForNumber("5401").has_value());
}

}  // namespace
