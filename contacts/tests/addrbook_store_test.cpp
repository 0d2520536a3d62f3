// The address book against real SQLite 3 files in a temporary XDG_DATA_HOME, read back with the
// sqlite3 tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QSignalSpy>

#include <chrono>
#include <fstream>

#include "contacts_testing.h"
#include "telvaro/contacts/NAddrBook.h"

namespace {

using namespace telvaro::contacts;
using namespace telvaro::contacts::testing;
using namespace std::chrono_literals;

// The exact text that `.schema ADDRBOOK` prints for a table the book creates itself. Comparing
// against it checks the column names and their order, not just that the table exists.
const char* const kSchema =
    "CREATE TABLE ADDRBOOK (ID INTEGER PRIMARY KEY, Name, Forname, Tel, Picture);\n";

// Returns the permission bits (07777 keeps the setuid, setgid and sticky bits too), or 0 when stat
// fails. A missing path therefore never matches an expected 0700 or 0600.
mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Truncates and writes in binary mode. The temporary stream is closed at the end of the statement,
// so the file is complete before the next line runs. The parent folder must already exist, or
// nothing is written.
void WriteFile(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Members are initialised in declaration order. data_ is derived from dir_, and xdg_ points
// XDG_DATA_HOME at data_ before any NAddrBook is built in a test body. folder_ and file_ are where
// the tests expect the book's file to appear.
class AddrBookFile : public ::testing::Test {
  protected:
    tk::TempDir dir_{"contacts-addrbook"};
    fs::path data_ = dir_ / "data";
    ScopedEnv xdg_{"XDG_DATA_HOME", data_.string()};
    fs::path folder_ = data_ / "Dravik";
    fs::path file_ = folder_ / "AddrBook";
};

TEST_F(AddrBookFile, StartCreatesPrivateFileWithExactTable) {
    struct Case {
        const char* name;
        // "-" stands for an existing zero-byte file. Anything else non-empty is run as an sqlite3
        // script to build the starting file.
        std::string setup;  // sqlite3 script run before the start; "" = no file at all
    } cases[] = {
        {"first start", ""},
        {"empty file", "-"},
        {"database without the table", "create table OTHER (x); insert into OTHER values(1);"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing, so no case sees the file the previous one left behind.
        fs::remove_all(data_);
        if (c.setup == "-") {
            fs::create_directories(folder_);
            WriteFile(file_, "");
        } else if (!c.setup.empty()) {
            fs::create_directories(folder_);
            ASSERT_EQ(Sqlite(file_, {c.setup}), "");
        }
        {
            NAddrBook book;
            EXPECT_TRUE(book.HasDatabase());
            EXPECT_TRUE(book.Nodes().empty());
        }
        // The folder's mode is checked only when the book had to create it. In the other cases
        // create_directories made it with the process umask.
        if (c.setup.empty()) {
            EXPECT_EQ(ModeOf(folder_), 0700u);
        }
        EXPECT_EQ(ModeOf(file_), 0600u);
        EXPECT_EQ(Sqlite(file_, {".schema ADDRBOOK"}), kSchema);
        // The unrelated table must still hold its row: the ADDRBOOK table is added to the existing
        // database rather than the file being replaced.
        if (c.setup.starts_with("create")) {
            EXPECT_EQ(Sqlite(file_, {"select x from OTHER;"}), "1\n");
        }
    }
}

TEST_F(AddrBookFile, ExistingFileKeepsSchemaAndRowsThroughLoadAndSave) {
    fs::create_directories(folder_);
    // Another writer's file: its own spelling of the schema and a row with Picture 0.
    ASSERT_EQ(
        Sqlite(file_, {"create table ADDRBOOK(ID integer primary key,Name,Forname,Tel,Picture);"
                       "insert into ADDRBOOK values(3,'Anna','sip.example.org','100','');"
                       "insert into ADDRBOOK values(7,'Foreign','pbx.local','555',0);"
                       "insert into ADDRBOOK values(9,'','','','');"
                       "insert into ADDRBOOK values(5000000000,'Big','b','42','');"}),
        "");
    // The textual dump taken before loading must match the one taken after SaveAll. That means the
    // foreign schema spelling and the Picture value 0 are written back unchanged, not normalised
    // to kSchema or ''.
    const std::string before = Sqlite(file_, {".dump"});
    {
        NAddrBook book;
        // Here the indices follow ascending ID: 3, 7, 9, 5000000000.
        ASSERT_EQ(book.Nodes().size(), 4u) << "every row once";
        // 5000000000 is above the 32-bit limit of 2147483647, so any narrowing of the id would
        // show up here.
        EXPECT_EQ(book.Nodes()[3]->iId, 5000000000) << "ids stay 64-bit";
        const NABRow& foreign = *book.Nodes()[1];
        EXPECT_EQ(foreign.iId, 7);
        EXPECT_EQ(foreign.iName, "Foreign");
        EXPECT_EQ(foreign.iNumber, "555");
        EXPECT_EQ(foreign.iServer, "pbx.local");
        EXPECT_EQ(foreign.iSid, -1);
        EXPECT_TRUE(foreign.iUserExists);
        EXPECT_TRUE(book.SaveAll());
    }
    EXPECT_EQ(Sqlite(file_, {".dump"}), before);
}

TEST_F(AddrBookFile, HostileAndNonAsciiValuesRoundTripUnderTheirIds) {
    // The values are a quote, a column name, a quoted assignment, an SQL statement, an empty
    // string and non-ASCII text. Each must be stored as plain data.
    const QStringList values = {
        QStringLiteral("a\"b"),
        QStringLiteral("Tel"),
        QStringLiteral("x\", Tel=\"9"),
        QStringLiteral("'); DROP TABLE ADDRBOOK;--"),
        QStringLiteral(""),
        QStringLiteral("Zoë Łódź 日本 ☎"),
    };
    // Reads the table as JSON ordered by ID and pairs row i with values[i]; this works only
    // because ids ascend in list order. An empty ids vector skips the ID check. Picture must come
    // back as the text '', not as null or 0.
    auto expectFile = [&](const QString& nameSuffix, const std::vector<qint64>& ids) {
        QJsonArray rows = SqliteRows(file_, "select * from ADDRBOOK order by ID;");
        ASSERT_EQ(rows.size(), values.size());
        for (qsizetype i = 0; i < values.size(); ++i) {
            SCOPED_TRACE(values[i].toStdString());
            QJsonObject r = rows[i].toObject();
            if (!ids.empty()) {
                EXPECT_EQ(r["ID"].toInteger(), ids[i]);
            }
            EXPECT_EQ(r["Name"].toString(), values[i] + nameSuffix);
            EXPECT_EQ(r["Tel"].toString(), "n" + values[i]);
            EXPECT_EQ(r["Forname"].toString(), "s" + values[i]);
            EXPECT_TRUE(r["Picture"].isString());
            EXPECT_EQ(r["Picture"].toString(), "");
        }
    };

    std::vector<qint64> ids;
    {
        NAddrBook book;
        // Added in reverse so that the list, newest on top, runs in the order of `values`.
        for (qsizetype i = values.size() - 1; i >= 0; --i)
            book.AddUser(values[i], "n" + values[i], "s" + values[i]);
        ASSERT_TRUE(book.SaveAll());
        for (const NABRowPtr& row : book.Nodes()) {
            EXPECT_GT(row->iId, 0);
            ids.push_back(row->iId);
        }
        // Sorted ids mean that the file's ORDER BY ID matches the order of `values`, which
        // expectFile relies on.
        ASSERT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        expectFile("", {});
        // Each write-back re-sorts the list: find the row by its number every time.
        for (const QString& v : values) {
            auto at = std::find_if(book.Nodes().begin(), book.Nodes().end(),
                                   [&](const NABRowPtr& r) { return r->iNumber == "n" + v; });
            ASSERT_NE(at, book.Nodes().end());
            // The row index is narrowed to int for WriteBackDrawer. Each value gets the suffix "2"
            // on its name while its number and server stay the same.
            EXPECT_TRUE(book.WriteBackDrawer(static_cast<int>(at - book.Nodes().begin()), v + "2",
                                             "n" + v, "s" + v));
        }
        ASSERT_TRUE(book.SaveAll());
    }
    // Passing the ids saved earlier checks that write-back updated the rows in place instead of
    // inserting new ones.
    expectFile("2", ids);

    // A fresh book reads the file again. NameForNumber must map each stored Tel back to the
    // rewritten Name.
    NAddrBook again;
    ASSERT_EQ(again.Nodes().size(), static_cast<size_t>(values.size()));
    for (const QString& v : values) EXPECT_EQ(again.NameForNumber("n" + v), v + "2");
}

TEST_F(AddrBookFile, LockedFileFailsAfterBusyWaitTellsOnceAndSavesLater) {
    NAddrBook book;
    QSignalSpy told(&book, &NAddrBook::StoreFailed);
    book.AddUser("Anna", "100", "sip.example.org");

    // A second connection holds an exclusive transaction, so every write the book attempts meets a
    // locked database.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "begin exclusive;", nullptr, nullptr, nullptr), SQLITE_OK);

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(book.SaveAll());
    auto waited = std::chrono::steady_clock::now() - start;
    // The expected window of 2.5 s to 30 s shows that the save waits for the lock for a while but
    // gives up in bounded time.
    EXPECT_GE(waited, 2500ms) << "waits for the lock";
    EXPECT_LT(waited, 30s) << "and does not loop";
    // An id of 0 marks a row that has never been stored.
    EXPECT_EQ(book.Nodes()[0]->iId, 0) << "the failed insert leaves no id";
    ASSERT_EQ(told.size(), 1);
    EXPECT_THAT(
        told[0][0].toString().toStdString(),
        ::testing::AllOf(::testing::HasSubstr(file_.string()), ::testing::HasSubstr("locked")));
    // The second failure returns 0 and is expected to raise no second StoreFailed signal.
    EXPECT_EQ(book.SaveRecord(*book.Nodes()[0]), 0);
    EXPECT_EQ(told.size(), 1) << "the user is told once";

    // After the commit releases the lock, the same unsaved row is stored and the file holds the id
    // the book now reports.
    ASSERT_EQ(sqlite3_exec(other, "commit;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(book.SaveAll());
    EXPECT_EQ(Sqlite(file_, {"select ID, Name, Tel, Forname from ADDRBOOK;"}),
              std::to_string(book.Nodes()[0]->iId) + "|Anna|100|sip.example.org\n");
}

TEST_F(AddrBookFile, UnusableFolderOrForeignFileGivesEmptyBookWithoutCrash) {
    const std::string sqlite2 = std::string("** This file contains an SQLite 2.1 database **") +
                                std::string(16, '\0') + "\x28\x75\xe3\xda" + std::string(900, 'x');
    struct Case {
        const char* name;
        std::function<void()> setup;
        // When foreign is not empty, the unreadable file is expected to be moved aside to
        // AddrBook.bad byte for byte, and a new database is built in its place.
        std::string foreign;  // what is to be found in AddrBook.bad; "" = no database at all
    } cases[] = {
        {"data home is a file", [&] { WriteFile(data_, "x"); }, ""},
        {"AddrBook is a folder", [&] { fs::create_directories(file_); }, ""},
        {"SQLite 2 file",
         [&] {
             fs::create_directories(folder_);
             WriteFile(file_, sqlite2);
         },
         sqlite2},
        {"text file",
         [&] {
             fs::create_directories(folder_);
             WriteFile(file_, "{\"not\": \"a database\"}\n");
         },
         "{\"not\": \"a database\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_);
        c.setup();
        NAddrBook book;
        // The spy is attached after construction, so it counts only failures reported from here
        // on.
        QSignalSpy told(&book, &NAddrBook::StoreFailed);
        EXPECT_TRUE(book.Nodes().empty());
        book.AddUser("Anna", "100", "sip.example.org");
        // With no usable path the book still accepts the row in memory. Saving fails, the user is
        // told once, and LastFailure holds the reason.
        if (c.foreign.empty()) {
            EXPECT_FALSE(book.HasDatabase());
            EXPECT_FALSE(book.SaveAll());
            EXPECT_EQ(told.size(), 1);
            EXPECT_FALSE(book.LastFailure().isEmpty());
            continue;
        }
        EXPECT_TRUE(book.SaveAll());
        EXPECT_EQ(told.size(), 0);
        // The moved-aside copy must equal the foreign bytes exactly. The new file then holds the
        // standard table with the one added row.
        EXPECT_EQ(tk::ReadFile(folder_ / "AddrBook.bad"), c.foreign);
        EXPECT_EQ(Sqlite(file_, {".schema ADDRBOOK"}), kSchema);
        EXPECT_EQ(Sqlite(file_, {"select Name from ADDRBOOK;"}), "Anna\n");
    }
}

TEST_F(AddrBookFile, DeleteEndsPresenceAndRemovesTheStoredRowOnly) {
    {
        NAddrBook book;
        book.AddUser("Stored", "100", "a");
        book.AddUser("Other", "200", "a");
        ASSERT_TRUE(book.SaveAll());
    }
    NAddrBook book;
    ASSERT_EQ(book.Nodes().size(), 2u);
    QSignalSpy unsubscribed(&book, &NAddrBook::UnsubscribeRequested);
    // The 7 given here is the value later expected as the UnsubscribeRequested argument.
    book.SetAvailability(true, "100", 7);
    book.AddUser("Unsaved", "300", "a");  // at the top, id 0

    // Index 0 is the unsaved row, so deleting it ends no subscription and leaves the file's two
    // rows alone. Index 5 is past the end and changes nothing.
    book.DeleteUser(0);
    book.DeleteUser(5);  // out of range: nothing
    EXPECT_EQ(unsubscribed.size(), 0) << "no subscription to end";
    ASSERT_EQ(book.Nodes().size(), 2u);
    EXPECT_EQ(Sqlite(file_, {"select count(*) from ADDRBOOK;"}), "2\n");

    // The loaded order is not assumed; the row with number 100 is located by its number.
    int stored = book.Nodes()[0]->iNumber == "100" ? 0 : 1;
    book.DeleteUser(stored);
    ASSERT_EQ(unsubscribed.size(), 1);
    EXPECT_EQ(unsubscribed[0][0].toInt(), 7);
    EXPECT_EQ(Sqlite(file_, {"select Name from ADDRBOOK;"}), "Other\n");
    // Once deleted, the number no longer resolves to a name.
    EXPECT_FALSE(book.NameForNumber("100"));
}

}  // namespace
