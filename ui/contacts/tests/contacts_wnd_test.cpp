// The address-book and call-history windows offscreen, over real stores in a temporary home: an
// SQLite file read back with the sqlite3 tool and the JSON user defaults.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QToolTip>

#include <cstdlib>
#include <memory>
#include <ostream>

#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/NAddrBookModel.h"
#include "telvaro/contacts/NCalls.h"
#include "telvaro/contacts/NCallsModel.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/ui/contacts/NAddrBookWnd.h"
#include "telvaro/ui/contacts/NBrowserCell.h"
#include "telvaro/ui/contacts/NCallsWnd.h"

// Lets googletest print QString values in failure messages as quoted text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
using telvaro::contacts::NABRow;
using telvaro::contacts::NAddrBook;
using telvaro::contacts::NAddrBookModel;
using telvaro::contacts::NCalls;
using telvaro::contacts::NCallsModel;
using telvaro::contacts::NCRow;
using telvaro::ui::NAddrBookWnd;
using telvaro::ui::NCallsWnd;

// "name|number|server" of every row of the file, in id order, as the sqlite3 tool reads them.
std::string FileRows(const fs::path& db) {
    // The command's output goes to a log in its own temporary folder, and a failure appends "exit
    // N" so it shows in the mismatch.
    tk::TempDir out("ui-contacts-sqlite");
    const int rc =
        tk::RunCommand({"sqlite3", "-batch", db.string(),
                        "select Name || '|' || Tel || '|' || Forname from ADDRBOOK order by ID;"},
                       std::chrono::milliseconds(30000), out / "log");
    return tk::ReadFile(out / "log") + (rc == 0 ? "" : "exit " + std::to_string(rc));
}

// Pixels of `rect` in `image` that pass `ink`.
int Count(const QImage& image, const QRect& rect, bool (*ink)(QColor)) {
    // QRect's right() and bottom() are the last pixels inside the rectangle, so both loops run
    // with <=.
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) n += ink(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}
// Red accepts strongly red pixels, Blue accepts blue-dominant ones, and Grey accepts mid-range
// pixels whose red and blue are close.
bool Red(QColor c) {
    return c.red() > 180 && c.green() < 90 && c.blue() < 90;
}
bool Blue(QColor c) {
    return c.blue() > 150 && c.red() < 120;
}
bool Grey(QColor c) {
    return std::abs(c.red() - c.blue()) < 25 && c.red() > 110 && c.red() < 210;
}

class Home : public ::testing::Test {
  protected:
    // XDG data and config point into the temporary home before any store is built, so nothing
    // reaches the user's real folders.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        book_ = std::make_unique<NAddrBook>(db_);
    }
    // Closed windows go before the stores they show.
    void TearDown() override {
        // Runs the pending deleteLater calls of closed windows while the book is still alive,
        // because book_ is destroyed only after TearDown.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void Add(const QString& name, const QString& number, const QString& server = "pbx") {
        book_->AddUser(name, number, server);
    }
    QStringList Names() const {
        QStringList names;
        for (const auto& row : book_->Nodes()) names << row->iName;
        return names;
    }

    // Declared first so the folder outlives db_ and book_, which members destroy in reverse order.
    tk::TempDir home_{"ui-contacts"};
    fs::path db_ = home_ / "AddrBook";
    std::unique_ptr<NAddrBook> book_;
};

class AddrBookWnd : public Home {
  protected:
    void SetUp() override {
        Home::SetUp();
        wnd_ = std::make_unique<NAddrBookWnd>(*book_);
    }
    void TearDown() override {
        // The window goes before Home::TearDown flushes deferred deletes and before the book it
        // shows.
        wnd_.reset();
        Home::TearDown();
    }
    void ClickHeader(int column) {
        QHeaderView* header = wnd_->Browser()->horizontalHeader();
        // Clicks the middle of the section in viewport coordinates, so the click lands on the
        // right column even when the header is scrolled.
        const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    }
    QString SelectedName() const {
        const int row = wnd_->SelectedRow();
        // -1 means no selection and gives an empty name.
        return row < 0 ? QString() : book_->Nodes()[row]->iName;
    }

    std::unique_ptr<NAddrBookWnd> wnd_;
};

// Alice and Dave share the number 200, so NameForNumber answers whichever comes first in the
// current list order.
TEST_F(AddrBookWnd, SortsByHeaderClicksKeepingTheSelection) {
    Add("bob", "300");
    Add("Alice", "200");
    Add("carol", "100");
    Add("Dave", "200");
    // Closing and reopening makes the window sort the rows as it opens.
    wnd_->Close();
    wnd_->Show();
    ASSERT_TRUE(wnd_->Window());
    // Opening sorts by name, ascending, letter case aside.
    EXPECT_EQ(Names(), QStringList({"Alice", "bob", "carol", "Dave"}));
    wnd_->SelectRow(1);
    ASSERT_EQ(SelectedName(), "bob");
    EXPECT_EQ(book_->NameForNumber("200"), "Alice");

    struct Step {
        int column;
        QStringList names;
        Qt::SortOrder order;
    };
    // The first click on a column sorts ascending and a second click reverses it. Ties on 200 keep
    // Alice ahead of Dave both ways, e.g. by number ascending: carol 100, Alice 200, Dave 200, bob
    // 300.
    const Step steps[] = {
        {1, {"carol", "Alice", "Dave", "bob"}, Qt::AscendingOrder},
        {1, {"bob", "Alice", "Dave", "carol"}, Qt::DescendingOrder},
        {0, {"Alice", "bob", "carol", "Dave"}, Qt::AscendingOrder},
        {0, {"Dave", "carol", "bob", "Alice"}, Qt::DescendingOrder},
    };
    for (const Step& s : steps) {
        ClickHeader(s.column);
        EXPECT_EQ(Names(), s.names) << s.column;
        // The selection follows bob's row wherever the sort moves it.
        EXPECT_EQ(SelectedName(), "bob") << s.column;
        EXPECT_EQ(wnd_->Browser()->horizontalHeader()->sortIndicatorSection(), s.column);
        EXPECT_EQ(wnd_->Browser()->horizontalHeader()->sortIndicatorOrder(), s.order);
    }
    // Look-ups follow the list as it is shown now.
    EXPECT_EQ(book_->NameForNumber("200"), "Dave");
}

TEST_F(AddrBookWnd, TheInPlaceEditorCommitsOnReturnAndTabAndLeavesOnEscape) {
    struct Case {
        Qt::Key key;
        bool commits;
    };
    // Each case starts with a single row and ends by deleting it and flushing deferred deletes, so
    // row 0 is always the fresh "Ann".
    for (const Case c : {Case{Qt::Key_Return, true}, Case{Qt::Key_Enter, true},
                         Case{Qt::Key_Tab, true}, Case{Qt::Key_Escape, false}}) {
        Add("Ann", "100");
        const int row = 0;
        wnd_->SelectRow(row);
        QSignalSpy refresh(book_.get(), &NAddrBook::RefreshRequested);
        QTableView* view = wnd_->Browser();
        // Opens the in-place editor on the name column.
        view->edit(book_->Model()->index(row, NAddrBook::kColumnName));
        auto* editor = view->viewport()->findChild<QLineEdit*>();
        ASSERT_TRUE(editor) << c.key;
        // The editor holds the name alone, right of the icon.
        EXPECT_EQ(editor->text(), "Ann");
        EXPECT_GE(editor->geometry().left(), wnd_->Cell()->IconSize());
        editor->selectAll();
        // selectAll first, so the typing replaces the name instead of appending to it.
        QTest::keyClicks(editor, "Anne");
        QTest::keyClick(editor, c.key);
        QApplication::processEvents();
        const auto& ann = book_->Nodes()[0];
        EXPECT_EQ(ann->iName, c.commits ? "Anne" : "Ann") << c.key;
        EXPECT_EQ(ann->iNumber, "100");
        EXPECT_EQ(ann->iServer, "pbx");
        // A presence refresh is requested only when the edit is committed.
        EXPECT_EQ(refresh.count(), c.commits ? 1 : 0) << c.key;
        book_->DeleteUser(0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(AddrBookWnd, TheDrawerIsWrittenBackOnLeavingTheRowAndOnClose) {
    Add("Ann", "100");
    Add("Bob", "200");
    // Saves a sorted baseline so the later file check shows only what the drawer wrote.
    book_->ReSort();
    ASSERT_TRUE(book_->SaveAll());
    wnd_->SelectRow(0);
    // kTagEdit opens the drawer for the selected row.
    wnd_->tact(NAddrBook::kTagEdit);
    ASSERT_TRUE(wnd_->DrawerOpen());
    EXPECT_EQ(wnd_->DrawerTitle()->text(), "Ann");
    EXPECT_EQ(wnd_->DrawerNumber()->text(), "100");

    // A new number, then another row: number and server replaced, presence renewed.
    QSignalSpy refresh(book_.get(), &NAddrBook::RefreshRequested);
    wnd_->DrawerNumber()->setText("101");
    // Leaving the row writes the drawer back to "Ann" before the drawer loads "Bob".
    wnd_->SelectRow(1);
    EXPECT_EQ(book_->Nodes()[0]->iNumber, "101");
    EXPECT_EQ(refresh.count(), 1);
    EXPECT_EQ(wnd_->DrawerName()->text(), "Bob");

    // A new name that moves its row: the list re-sorts and the row clicked stays selected.
    wnd_->DrawerName()->setText("Aaron");
    // Renaming Bob to Aaron re-sorts the rows to Aaron, Ann. The clicked row Ann moves to row 1
    // and stays selected, with the drawer showing it.
    wnd_->SelectRow(0);
    EXPECT_EQ(Names(), QStringList({"Aaron", "Ann"}));
    EXPECT_EQ(SelectedName(), "Ann");
    EXPECT_EQ(wnd_->DrawerName()->text(), "Ann");
    wnd_->SelectRow(0);
    EXPECT_EQ(wnd_->DrawerTitle()->text(), "Aaron");

    // A new name and the window closed without leaving the row: kept, and in the file.
    wnd_->DrawerName()->setText("Robert");
    wnd_->Close();
    EXPECT_FALSE(wnd_->Window());
    EXPECT_FALSE(book_->Visible());
    // The file is read in id order: Ann was added first and keeps 101, and the second row is now
    // Robert.
    EXPECT_EQ(FileRows(db_), "Ann|101|pbx\nRobert|200|pbx\n");

    // An empty name shows "Noname" in the title.
    wnd_->Show();
    // A row added with kTagAdd has an empty name, so the title falls back to "Noname".
    wnd_->tact(NAddrBook::kTagAdd);
    EXPECT_EQ(wnd_->DrawerTitle()->text(), telvaro::strings::Localized("Noname"));
    // Focus can only be checked when the offscreen window is active.
    EXPECT_TRUE(wnd_->DrawerName()->hasFocus() || !wnd_->Window()->isActiveWindow());
}

TEST_F(AddrBookWnd, AddUserShowsTheWindowAndAddsOnlyAnotherName) {
    Add("Ann", "100", "a.example");
    wnd_->Close();
    ASSERT_FALSE(wnd_->Window());
    // Same name and number on another server: the closed window opens again, but no row is added.
    Add("Ann", "100", "b.example");
    ASSERT_TRUE(wnd_->Window());
    EXPECT_TRUE(wnd_->Window()->isVisible());
    EXPECT_EQ(book_->Nodes().size(), 1u);
    Add("Anna", "100", "b.example");
    ASSERT_EQ(book_->Nodes().size(), 2u);
    // A new name adds a row and selects it.
    EXPECT_EQ(SelectedName(), "Anna");
}

TEST_F(AddrBookWnd, ToolbarItemsNeedASelectedRowButAdd) {
    wnd_->Show();
    QToolBar* bar = wnd_->Toolbar();
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->objectName(), "DVABtool");
    QStringList order;
    // Separators have no object name and are listed as "-".
    for (QAction* a : bar->actions()) order << (a->objectName().isEmpty() ? "-" : a->objectName());
    EXPECT_EQ(order, QStringList({"ABCon", "-", "ABAdd", "ABEdit", "ABDel", "-", "ABSms"}));
    auto enabled = [&] {
        QString s;
        // One character per tag 0 to 4; with an empty list only the second, Add, is on.
        for (int tag = 0; tag <= 4; ++tag) s += wnd_->ToolbarItem(tag)->isEnabled() ? "1" : "0";
        return s;
    };
    EXPECT_EQ(enabled(), "01000");  // empty list
    QSignalSpy call(book_.get(), &NAddrBook::CallRequested);
    // Calling through a disabled item does nothing.
    wnd_->tact(NAddrBook::kTagCall);  // disabled: nothing
    EXPECT_EQ(call.count(), 0);

    wnd_->ToolbarItem(NAddrBook::kTagAdd)->trigger();
    EXPECT_EQ(book_->Nodes().size(), 1u);
    EXPECT_EQ(wnd_->SelectedRow(), 0);
    EXPECT_TRUE(wnd_->DrawerOpen());
    EXPECT_EQ(enabled(), "11111");
    for (QAction* a : wnd_->ContextMenu()->actions())
        EXPECT_TRUE(a->isEnabled()) << a->objectName().toStdString();

    wnd_->ToolbarItem(NAddrBook::kTagCall)->trigger();
    EXPECT_EQ(call.count(), 1);

    wnd_->ToolbarItem(NAddrBook::kTagDelete)->trigger();
    EXPECT_TRUE(book_->Nodes().empty());
    EXPECT_EQ(enabled(), "01000");
}

// The presence icon of a contact follows its availability; names come as plain text.
TEST_F(AddrBookWnd, ThePresenceIconFollowsAvailability) {
    // The markup in the name must stay text and must not colour the icon slice.
    Add("<b>Ann</b>", "100");
    wnd_->Window()->resize(560, 300);
    QTableView* view = wnd_->Browser();
    // The slice is the left 24 pixels of the first cell, inset from its edges, where the presence
    // icon is drawn.
    const QRect icon = view->visualRect(book_->Model()->index(0, 0)).adjusted(4, 2, 0, -2);
    const QRect slice(icon.left(), icon.top(), 24, icon.height());
    // Clearing the selection keeps the highlight colour out of the pixel counts.
    view->clearSelection();
    auto shot = [&] { return view->viewport()->grab().toImage(); };
    EXPECT_GT(Count(shot(), slice, Grey), 60);
    EXPECT_EQ(Count(shot(), slice, Blue), 0);
    book_->SetAvailability(true, "100", 7);
    EXPECT_GT(Count(shot(), slice, Blue), 60);
    // Marking the user as existing without a number turns the icon grey again and resets iSid to
    // -1.
    book_->SetUserExists(true, std::nullopt);
    EXPECT_EQ(Count(shot(), slice, Blue), 0);
    EXPECT_EQ(book_->Nodes()[0]->iSid, -1);
}

class CallsWnd : public Home {
  protected:
    void SetUp() override {
        Home::SetUp();
        // The calls store keeps its lists in the JSON defaults under the temporary home, and the
        // address-book window exists so add-to-book has somewhere to open.
        defaults_ = std::make_unique<telvaro::settings::UserDefaults>(home_ / "Telvaro.json");
        calls_ = std::make_unique<NCalls>(defaults_.get());
        calls_->SetAddressBook(book_.get());
        bookWnd_ = std::make_unique<NAddrBookWnd>(*book_);
        wnd_ = std::make_unique<NCallsWnd>(*calls_);
    }
    void TearDown() override {
        // Windows go before the stores and defaults they show, in reverse order of creation.
        wnd_.reset();
        bookWnd_.reset();
        Home::TearDown();
    }
    void Select(int row) {
        wnd_->Browser()->selectRow(row);
        // Processing events lets the selection handlers run before the test checks their effects.
        QApplication::processEvents();
    }
    int RedIn(int row) {
        QTableView* view = wnd_->Browser();
        // Red is counted over the first two cells of the row.
        const QRect r = view->visualRect(view->model()->index(row, 1))
                            .united(view->visualRect(view->model()->index(row, 0)));
        return Count(view->viewport()->grab().toImage(), r, Red);
    }

    std::unique_ptr<telvaro::settings::UserDefaults> defaults_;
    std::unique_ptr<NCalls> calls_;
    std::unique_ptr<NAddrBookWnd> bookWnd_;
    std::unique_ptr<NCallsWnd> wnd_;
};

TEST_F(CallsWnd, UnseenCallsAreRedAndTheLastOneSeenHidesTheMarkOnce) {
    calls_->AddCall(NCRow::Make("", "100", "pbx"), NCalls::kMissed);
    calls_->AddCall(NCRow::Make("Ann", "200", "pbx"), NCalls::kMissed);
    calls_->AddCall(NCRow::Make("", "300", "pbx"), NCalls::kDialled);
    QSignalSpy mark(calls_.get(), &NCalls::ShowMissedSymbol);
    calls_->Show(NCalls::kMissed);
    ASSERT_TRUE(wnd_->Window());
    EXPECT_EQ(wnd_->Tabs()->currentIndex(), NCalls::kMissed);
    EXPECT_EQ(wnd_->Tabs()->tabText(2), telvaro::strings::Localized("CallsMissed"));
    wnd_->Browser()->clearSelection();
    EXPECT_GT(RedIn(0), 20);
    EXPECT_GT(RedIn(1), 20);

    Select(0);
    // Selecting the first missed call leaves one unseen, so the missed mark stays.
    EXPECT_EQ(mark.count(), 0);
    Select(1);
    // Seeing the last unseen call hides the mark with a single false signal; later selections send
    // nothing more.
    EXPECT_EQ(mark.count(), 1);
    EXPECT_EQ(mark[0][0].toBool(), false);
    Select(0);
    Select(1);
    EXPECT_EQ(mark.count(), 1);
    wnd_->Browser()->clearSelection();
    EXPECT_EQ(RedIn(0), 0);
    EXPECT_EQ(RedIn(1), 0);
    // Dialled calls are never red.
    wnd_->Tabs()->setCurrentIndex(NCalls::kDialled);
    EXPECT_EQ(calls_->CurrentType(), NCalls::kDialled);
    // The dialled tab lists its one call and never draws it red.
    EXPECT_EQ(wnd_->Browser()->model()->rowCount(), 1);
    EXPECT_EQ(RedIn(0), 0);
}

TEST_F(CallsWnd, ADoubleClickCallsBack) {
    calls_->AddCall(NCRow::Make("", "100", "a.example"), NCalls::kAnswered);
    calls_->AddCall(NCRow::Make("Bob", "200", "b.example"), NCalls::kAnswered);
    QSignalSpy call(calls_.get(), &NCalls::CallRequested);
    wnd_->Show(NCalls::kAnswered);
    QTableView* view = wnd_->Browser();
    // Row 1 is the first call added, so the list shows the newest call first; the double-click
    // calls back that row's number and server.
    const QPoint at = view->visualRect(view->model()->index(1, 1)).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
    ASSERT_EQ(call.count(), 1);
    EXPECT_EQ(call[0][0].toString(), "100");
    EXPECT_EQ(call[0][1].toString(), "a.example");
}

TEST_F(CallsWnd, AddToAddressBookLandsInTheFileAtQuit) {
    calls_->AddCall(NCRow::Make("Eve", "700", "e.example"), NCalls::kDialled);
    // -1 opens the window on the current tab.
    wnd_->Show(-1);
    Select(0);
    // Adding to the address book opens its window with the new row selected.
    wnd_->CtxMenu(NCalls::kTagAddToAddressBook);
    ASSERT_TRUE(bookWnd_->Window());
    EXPECT_EQ(bookWnd_->SelectedRow(), 0);
    // The quit path with both windows open.
    bookWnd_->Terminate();
    wnd_->Terminate();
    EXPECT_FALSE(bookWnd_->Window());
    EXPECT_FALSE(wnd_->Window());
    EXPECT_EQ(FileRows(db_), "Eve|700|e.example\n");
    // A new NCalls reading the same defaults finds the dialled call, so the list was stored at
    // Terminate.
    NCalls again(defaults_.get());
    ASSERT_EQ(again.List(NCalls::kDialled).size(), 1u);
    EXPECT_EQ(again.List(NCalls::kDialled)[0]->iHardNumber, "700");
}

TEST_F(CallsWnd, AnOpenWindowKeepsItsTab) {
    calls_->SetCurrentType(NCalls::kAnswered);
    // -1 shows the current type; a Show for another type does not move the tab of an open window.
    calls_->Show(-1);
    EXPECT_EQ(wnd_->Tabs()->currentIndex(), NCalls::kAnswered);
    EXPECT_EQ(wnd_->Browser()->model(), calls_->Model(NCalls::kAnswered));
    calls_->Show(NCalls::kMissed);
    EXPECT_EQ(wnd_->Tabs()->currentIndex(), NCalls::kAnswered);
    wnd_->Close();
    // Once the window is closed, Show opens it on the requested tab with that tab's model.
    calls_->Show(NCalls::kMissed);
    EXPECT_EQ(wnd_->Tabs()->currentIndex(), NCalls::kMissed);
    EXPECT_EQ(wnd_->Browser()->model(), calls_->Model(NCalls::kMissed));
}

}  // namespace

namespace {

// Kept with the build's test output for a look at the windows.
void SaveShot(QWidget* w, const char* name) {
    // The pictures go under the build's Testing folder, named with a ui_contacts_ prefix.
    const fs::path dir = fs::path(TELVARO_BINARY_DIR) / "Testing";
    fs::create_directories(dir);
    w->grab().save(QString::fromStdString((dir / (std::string("ui_contacts_") + name)).string()));
}

TEST_F(CallsWnd, BothWindowsAsTheyLook) {
    Add("Ann Example", "100", "pbx.example");
    Add("", "2001", "");
    Add("Bob <b>Bold</b>", "300", "sip.example.org");
    book_->SetAvailability(true, "300", 4);
    bookWnd_->Close();
    bookWnd_->Show();
    bookWnd_->SelectRow(1);
    bookWnd_->tact(NAddrBook::kTagEdit);
    bookWnd_->Window()->resize(640, 320);
    QApplication::processEvents();
    SaveShot(bookWnd_->Window(), "addrbook.png");
    // Names are drawn as they are: the markup shows as text, so the title line is long and blue.
    QTableView* view = bookWnd_->Browser();
    // The empty name sorts first.
    ASSERT_EQ(Names(), QStringList({"", "Ann Example", "Bob <b>Bold</b>"}));
    const QRect bob = view->visualRect(book_->Model()->index(2, 0));
    // Bob's cell is blue because of his availability and because his name is drawn in full, markup
    // included.
    EXPECT_GT(Count(view->viewport()->grab().toImage(), bob, Blue), 40);
    QHelpEvent tip(QEvent::ToolTip, bob.center(), view->viewport()->mapToGlobal(bob.center()));
    QApplication::sendEvent(view->viewport(), &tip);
    // The tooltip escapes the markup, so it shows as text.
    EXPECT_TRUE(QToolTip::text().contains("&lt;b&gt;Bold&lt;/b&gt;"))
        << QToolTip::text().toStdString();

    calls_->AddCall(NCRow::Make("Ann Example", "100", "pbx.example"), NCalls::kMissed);
    calls_->AddCall(NCRow::Make("", "2001", "pbx.example"), NCalls::kMissed);
    calls_->Show(NCalls::kMissed);
    wnd_->Window()->resize(560, 240);
    QApplication::processEvents();
    SaveShot(wnd_->Window(), "calls.png");
}

}  // namespace
