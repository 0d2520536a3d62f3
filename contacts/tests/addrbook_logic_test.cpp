// The address book's list, model and the window logic that needs no display.
#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QSignalSpy>

#include "contacts_testing.h"
#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/NAddrBookModel.h"

namespace {

using namespace telvaro::contacts;
using namespace telvaro::contacts::testing;

// Each test gets a temporary directory with XDG_DATA_HOME pointed inside it. The members are
// declared in an order that sets the environment up before `book_` is built, and `model_` binds
// after `book_`.
class AddrBookList : public ::testing::Test {
  protected:
    // Every contact gets the same server unless a test passes its own.
    void Add(const char* name, const char* number, const char* server = "sip.example.org") {
        book_.AddUser(name, number, server);
    }
    QStringList Names() const {
        QStringList names;
        for (const NABRowPtr& r : book_.Nodes()) names << r->iName;
        return names;
    }
    // Rows move when sorted, so tests find rows by name instead of by fixed index.
    int IndexOfName(const QString& name) const {
        for (size_t i = 0; i < book_.Nodes().size(); ++i)
            if (book_.Nodes()[i]->iName == name) return static_cast<int>(i);
        return -1;
    }

    tk::TempDir dir_{"contacts-logic"};
    ScopedEnv xdg_{"XDG_DATA_HOME", (dir_ / "data").string()};
    NAddrBook book_;
    NAddrBookModel& model_ = *book_.Model();
};

TEST_F(AddrBookList, SortingKeepsSelectionAndLookupsFollowTheOrder) {
    Add("bob", "300");
    Add("Zed", "100");
    Add("alice", "200");
    Add("Amy", "100");
    // A selection on the model checks that sorting keeps persistent indexes on the same contact.
    QItemSelectionModel selection(&model_);
    selection.select(model_.index(IndexOfName("bob"), 0),
                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    // Each step acts, then checks the order, the direction, the first name found for "100" and
    // that "bob" stays selected at his new row.
    struct Step {
        const char* what;
        std::function<void()> act;
        QStringList order;
        bool descending;
        const char* nameFor100;
    } steps[] = {
        {"window opens: name ascending",
         [&] { book_.WindowOpened(); },
         {"alice", "Amy", "bob", "Zed"},
         false,
         "Amy"},
        {"name again: reversed",
         [&] { book_.SortBy(NAddrBook::kColumnName); },
         {"Zed", "bob", "Amy", "alice"},
         true,
         "Zed"},
        {"number: ascending, stable",
         [&] { book_.SortBy(NAddrBook::kColumnNumber); },
         {"Zed", "Amy", "alice", "bob"},
         false,
         "Zed"},
        {"number again",
         [&] { book_.SortBy(NAddrBook::kColumnNumber); },
         {"bob", "alice", "Zed", "Amy"},
         true,
         "Zed"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(Names(), s.order);
        EXPECT_EQ(book_.SortDescending(), s.descending);
        EXPECT_EQ(book_.NameForNumber("100"), s.nameFor100);
        const QModelIndexList rows = selection.selectedRows();
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0].data(NAddrBookModel::NameRole).toString(), "bob");
        EXPECT_EQ(rows[0].row(), IndexOfName("bob"));
    }
    // Lookups need the whole number; a prefix finds nothing.
    EXPECT_FALSE(book_.NameForNumber("10"));
    Add("Mixed", "abc");
    EXPECT_FALSE(book_.NameForNumber("ABC")) << "numbers compare exactly";
    QStringList numbers{"first"};
    book_.GetNumbers(&numbers);
    // `GetNumbers` appends in row order after existing entries; the new contact "abc" sits at the
    // top.
    EXPECT_EQ(numbers, QStringList({"first", "abc", "300", "200", "100", "100"}));
    // A null output list must be accepted.
    book_.GetNumbers(nullptr);
}

TEST_F(AddrBookList, InPlaceEditsSetNameOrNumberResortAndRenewPresence) {
    Add("Bert", "200", "b.example");
    Add("Carl", "300", "c.example");
    book_.WindowOpened();
    QSignalSpy refresh(&book_, &NAddrBook::RefreshRequested);

    const QModelIndex carl = model_.index(IndexOfName("Carl"), NAddrBook::kColumnName);
    EXPECT_EQ(carl.data(Qt::DisplayRole).toString(), "Carl\n300@c.example");
    EXPECT_EQ(carl.data(Qt::EditRole).toString(), "Carl");
    // Only the first line of the typed text becomes the name; the number and server stay as they
    // were.
    ASSERT_TRUE(model_.setData(carl, "Aaron\n999@elsewhere"));
    // The edit re-sorts, moving Aaron to the top.
    EXPECT_EQ(Names(), QStringList({"Aaron", "Bert"}));
    const NABRow& aaron = *book_.Nodes()[0];
    EXPECT_EQ(aaron.iNumber, "300") << "the editor edits the name only";
    EXPECT_EQ(aaron.iServer, "c.example");
    ASSERT_EQ(refresh.size(), 1);
    // The refresh signal carries the edited row itself.
    EXPECT_EQ(refresh[0][0].value<NABRowPtr>().get(), &aaron);

    ASSERT_TRUE(model_.setData(model_.index(1, NAddrBook::kColumnNumber), "201"));
    EXPECT_EQ(book_.Nodes()[1]->iNumber, "201");
    EXPECT_EQ(model_.index(1, NAddrBook::kColumnNumber).data().toString(), "201");
    EXPECT_EQ(refresh.size(), 2);
    // Writes in any role other than `EditRole` are refused.
    EXPECT_FALSE(model_.setData(model_.index(1, NAddrBook::kColumnNumber), "x", Qt::DisplayRole));
}

TEST_F(AddrBookList, DrawerWriteBack) {
    struct Case {
        const char* what;
        QString name, number, server;
        bool changed, refreshed;
    } cases[] = {
        {"nothing typed", "Anna", "100", "a.example", false, false},
        {"name", "Anne", "100", "a.example", true, false},
        {"number", "Anna", "101", "a.example", true, true},
        {"server", "Anna", "100", "b.example", true, true},
        {"all", "", "", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        while (!book_.Nodes().empty()) book_.DeleteUser(0);
        Add("Anna", "100", "a.example");
        QSignalSpy refresh(&book_, &NAddrBook::RefreshRequested);
        // A change counts when any field differs, but only number or server changes ask for a
        // presence refresh.
        EXPECT_EQ(book_.WriteBackDrawer(0, c.name, c.number, c.server), c.changed);
        const NABRow& row = *book_.Nodes()[0];
        EXPECT_EQ(row.iName, c.name);
        EXPECT_EQ(row.iNumber, c.number);
        EXPECT_EQ(row.iServer, c.server);
        EXPECT_EQ(refresh.size(), c.refreshed ? 1 : 0);
    }
    // A row index out of range returns false.
    EXPECT_FALSE(book_.WriteBackDrawer(3, "x", "y", "z"));
}

TEST_F(AddrBookList, AddUserOnlyShowsAKnownContactUnderTheSameName) {
    QSignalSpy shown(&book_, &NAddrBook::ShowRequested);
    QSignalSpy selected(&book_, &NAddrBook::SelectRequested);
    Add("Anna", "100");
    // The same name and number are not added again, but `ShowRequested` still fires each time.
    Add("Anna", "100");
    // The same number under another name becomes a new row at the top.
    Add("Other", "100");
    EXPECT_EQ(shown.size(), 3);
    EXPECT_EQ(Names(), QStringList({"Other", "Anna"}));
    EXPECT_EQ(selected.size(), 2);
    EXPECT_EQ(selected[1][0].toInt(), 0);

    // `AddEmpty` puts a blank row at index 0, with id 0, no sid and the user marked as existing.
    EXPECT_EQ(book_.AddEmpty(), 0);
    const NABRow& empty = *book_.Nodes()[0];
    EXPECT_EQ(empty.iId, 0);
    EXPECT_EQ(empty.iSid, -1);
    EXPECT_TRUE(empty.iUserExists);
    EXPECT_EQ(model_.rowCount(), 3);
}

TEST_F(AddrBookList, PresenceMarksAndReset) {
    Add("A", "100");
    Add("B", "200");
    Add("C", "100");
    QSignalSpy redrawn(&model_, &QAbstractItemModel::dataChanged);

    // Every row with the number is marked, each with its own `dataChanged`.
    book_.SetAvailability(true, "100", 5);
    EXPECT_EQ(redrawn.size(), 2);
    for (const NABRowPtr& r : book_.Nodes()) {
        bool hit = r->iNumber == "100";
        EXPECT_EQ(r->iAvailable, hit);
        EXPECT_EQ(r->iSid, hit ? 5 : -1);
        EXPECT_EQ(r->iLastRefreshTime > 0, hit);
    }
    EXPECT_TRUE(model_.index(0, 0).data(NAddrBookModel::AvailableRole).toBool());

    book_.SetUserExists(false, QString("200"));
    EXPECT_FALSE(book_.Nodes()[1]->iUserExists);
    EXPECT_TRUE(book_.Nodes()[0]->iUserExists);

    book_.SetUserExists(false, std::nullopt);  // after a registration: every contact greyed
    for (const NABRowPtr& r : book_.Nodes()) {
        EXPECT_FALSE(r->iAvailable);
        EXPECT_EQ(r->iSid, -1);
        EXPECT_EQ(r->iLastRefreshTime, 0);
        EXPECT_TRUE(r->iUserExists);
    }
    // `dataChanged` fires five times in all.
    EXPECT_EQ(redrawn.size(), 5);
}

TEST_F(AddrBookList, CallChatAndToolbarEnablement) {
    Add("Anna", "100", "a.example");
    QSignalSpy calls(&book_, &NAddrBook::CallRequested);
    QSignalSpy chats(&book_, &NAddrBook::ChatRequested);
    // Out-of-range rows are ignored for both calls and chats.
    book_.CallRow(0);
    book_.CallRow(1);
    book_.ChatRow(0);
    book_.ChatRow(-1);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0][0].toString(), "100");
    EXPECT_EQ(calls[0][1].toString(), "a.example");
    ASSERT_EQ(chats.size(), 1);
    EXPECT_EQ(chats[0][0].toString(), "100");

    // Tags: call, add, delete, edit, chat, the preferences button's 23.
    const int tags[] = {0, 1, 2, 3, 4, 23};
    // With nothing selected, only adding is enabled. With a row selected, the toolbar enables all
    // but preferences, while the menu never offers call.
    const bool toolbarNone[] = {false, true, false, false, false, false};
    const bool toolbarRow[] = {true, true, true, true, true, false};
    const bool menuNone[] = {false, true, false, false, false, false};
    const bool menuRow[] = {false, true, true, true, true, false};
    for (size_t i = 0; i < std::size(tags); ++i) {
        SCOPED_TRACE(tags[i]);
        EXPECT_EQ(NAddrBook::ToolbarItemEnabled(tags[i], false), toolbarNone[i]);
        EXPECT_EQ(NAddrBook::ToolbarItemEnabled(tags[i], true), toolbarRow[i]);
        EXPECT_EQ(NAddrBook::MenuItemEnabled(tags[i], false), menuNone[i]);
        EXPECT_EQ(NAddrBook::MenuItemEnabled(tags[i], true), menuRow[i]);
    }
}

}  // namespace
