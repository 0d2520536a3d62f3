// The call history: list rules, durations on an injected clock, seen marks, the real JSON store
// read again by a new process, and "add to address book" reaching the real address-book file.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <fstream>

#include "contacts_testing.h"
#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/NCalls.h"
#include "telvaro/contacts/NCallsModel.h"
#include "telvaro/platform/settings/user_defaults.h"

namespace {

using namespace telvaro::contacts;
using namespace telvaro::contacts::testing;
using namespace std::chrono_literals;
using telvaro::settings::UserDefaults;

// The history runs on injected clocks. Tests move mono_ and wall_ directly to simulate elapsed
// time and wall-clock changes.
class CallHistory : public ::testing::Test {
  protected:
    CallHistory() {
        // The lambdas capture this, so each clock read sees the current fixture values rather than
        // a copy taken here.
        calls_.SetClocks({[this] { return mono_; }, [this] { return wall_; }});
    }
    // Collects the displayed number text (iNumber) of one list, newest first.
    QStringList Numbers(int type) const {
        QStringList out;
        for (const NCRowPtr& r : calls_.List(type)) out << r->iNumber;
        return out;
    }

    tk::TempDir dir_{"contacts-calls"};
    UserDefaults defaults_{dir_ / "Telvaro.json"};
    NCalls calls_{&defaults_};
    // Both clocks start at fixed, arbitrary values. The tests depend only on how far the clocks
    // are moved afterwards.
    std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
    std::int64_t wall_ = 1'800'000'000;
};

TEST_F(CallHistory, DurationOnTheMonotonicClock) {
    struct Case {
        std::chrono::milliseconds elapsed;
        std::int64_t wallStep;  // the wall clock's change meanwhile
        // Under a second the duration is empty. Under an hour it reads m:ss min, for example 61 s
        // gives "1:01 min". From an hour on it reads h:mm:ss h, for example 3725 s = 1 h 2 min 5 s
        // gives "1:02:05 h".
        const char* want;
    } cases[] = {
        {0ms, 0, ""},
        {999ms, 0, ""},
        {59s, 0, "0:59 min"},
        {61s, 0, "1:01 min"},
        {3599s, 0, "59:59 min"},
        {3600s, 0, "1:00:00 h"},
        {3725s, 0, "1:02:05 h"},
        {65s, -3600, "1:05 min"},  // the wall clock set back an hour mid-call
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // Each case puts a new call at the head of the dialled list. That is why model row 0,
        // column 2 shows this call's duration.
        NCRowPtr call = NCRow::Make("", "100", "sip.example.org");
        ASSERT_TRUE(calls_.AddCall(call, NCalls::kDialled));
        mono_ += c.elapsed;
        wall_ += c.wallStep;
        calls_.SetDurationForCall(call);
        EXPECT_EQ(call->iDuration, c.want);
        EXPECT_EQ(calls_.Model(NCalls::kDialled)->index(0, 2).data().toString(), c.want);
    }
}

TEST(CallEntry, Texts) {
    const QDateTime when(QDate(2026, 12, 12), QTime(18, 9, 45));
    // The same moment is formatted per locale. A name with a number displays as "Name (number)", a
    // call without a name shows the bare number, and PropertyValue round-trips the entry.
    EXPECT_EQ(MediumDateTime(when, QLocale("en_US")), "Dec 12, 2026 6:09:45 PM");
    EXPECT_EQ(MediumDateTime(when, QLocale("de_DE")), "12. Dez. 2026 18:09:45");
    NCRowPtr anna = NCRow::Make("Anna", "123", "s", when);
    EXPECT_EQ(anna->iNumber, "Anna (123)");
    EXPECT_EQ(NCRow::Make(QString(), "123", "s")->iNumber, "123");
    EXPECT_EQ(NCRow::Make(QString(), "123", "s")->iName, "");
    EXPECT_EQ(NCRow::FromPropertyValue(anna->PropertyValue())->iNumber, "Anna (123)");
}

TEST_F(CallHistory, ListRules) {
    auto make = [](int i) { return NCRow::Make("", QString::number(i), "s"); };
    // The 26th dialled call drops only the oldest dialled entry.
    calls_.AddCall(make(900), NCalls::kMissed);
    // Of 26 dialled calls, 25 stay. The newest ("26") is at the front, "2" is at the back and "1"
    // is dropped, while the missed list keeps its single entry.
    for (int i = 1; i <= 26; ++i) ASSERT_TRUE(calls_.AddCall(make(i), NCalls::kDialled));
    ASSERT_EQ(calls_.List(NCalls::kDialled).size(), 25u);
    EXPECT_EQ(calls_.List(NCalls::kDialled).front()->iHardNumber, "26");
    EXPECT_EQ(calls_.List(NCalls::kDialled).back()->iHardNumber, "2");
    EXPECT_EQ(calls_.Model(NCalls::kDialled)->rowCount(), 25);
    EXPECT_EQ(Numbers(NCalls::kMissed), QStringList{"900"});

    // Types outside 0..2 are refused.
    for (int bad : {-1, 3, 1000}) {
        EXPECT_FALSE(calls_.AddCall(make(1), bad));
        // A bad type makes RemoveCall a no-op, List empty and Model null.
        calls_.RemoveCall(*make(26), bad);
        EXPECT_TRUE(calls_.List(bad).empty());
        EXPECT_EQ(calls_.Model(bad), nullptr);
        EXPECT_FALSE(calls_.SetCurrentType(bad));
    }
    EXPECT_FALSE(calls_.AddCall(nullptr, 0));

    // Remove by equality: date and duration do not count, the name does through the number text.
    NCRowPtr anna = NCRow::Make("Anna", "123", "s", QDateTime(QDate(2020, 1, 1), QTime(1, 0)));
    EXPECT_EQ(anna->iNumber, "Anna (123)");
    calls_.AddCall(anna, NCalls::kMissed);
    // "123" differs from "Anna (123)", so this removes nothing. The next entry with the same name,
    // number and server is removed even though it carries a duration.
    calls_.RemoveCall(*NCRow::Make("", "123", "s"), NCalls::kMissed);
    EXPECT_EQ(calls_.List(NCalls::kMissed).size(), 2u);
    NCRowPtr same = NCRow::Make("Anna", "123", "s");
    same->SetDuration("1:00 min");
    calls_.RemoveCall(*same, NCalls::kMissed);
    EXPECT_EQ(Numbers(NCalls::kMissed), QStringList{"900"});

    // An equal but different entry at the head gets no duration.
    NCRowPtr first = NCRow::Make("", "555", "s");
    calls_.AddCall(first, NCalls::kAnswered);
    // After the second add, `first` is no longer at the head, and the head is a different object.
    // So neither call gets a duration, even after 30 s.
    calls_.AddCall(NCRow::Make("", "555", "s"), NCalls::kAnswered);
    mono_ += 30s;
    calls_.SetDurationForCall(first);
    calls_.SetDurationForCall(NCRow::Make("", "555", "s"));
    for (const NCRowPtr& r : calls_.List(NCalls::kAnswered)) EXPECT_EQ(r->iDuration, "");

    // "Remove" on the third row of five removes rows three to five of the list shown.
    for (int i = 1; i <= 5; ++i) calls_.AddCall(make(i), NCalls::kAnswered);
    ASSERT_TRUE(calls_.SetCurrentType(NCalls::kAnswered));
    calls_.CtxMenu(NCalls::kTagRemove, 2);
    EXPECT_EQ(Numbers(NCalls::kAnswered), QStringList({"5", "4"}));
    calls_.CtxMenu(NCalls::kTagRemove, 7);
    EXPECT_EQ(calls_.List(NCalls::kAnswered).size(), 2u);
    EXPECT_EQ(calls_.List(NCalls::kDialled).size(), 25u);
}

TEST_F(CallHistory, SelectingTheLastUnseenMissedCallHidesTheMarkOnce) {
    QSignalSpy mark(&calls_, &NCalls::ShowMissedSymbol);
    calls_.AddCall(NCRow::Make("", "1", "s"), NCalls::kMissed);
    calls_.AddCall(NCRow::Make("", "2", "s"), NCalls::kMissed);
    calls_.AddCall(NCRow::Make("", "3", "s"), NCalls::kDialled);
    // The two missed calls start unseen, while dialled entries start seen.
    EXPECT_FALSE(calls_.AllWereDisplayed());
    EXPECT_TRUE(calls_.List(NCalls::kDialled)[0]->iDisplayed);
    NCallsModel& missed = *calls_.Model(NCalls::kMissed);
    EXPECT_FALSE(missed.index(0, 0).data(NCallsModel::DisplayedRole).toBool());

    calls_.SetCurrentType(NCalls::kDialled);
    // Selection counts only while the missed list is current.
    calls_.EntrySelected(0);  // not the missed list: nothing
    calls_.SetCurrentType(NCalls::kMissed);
    // The first missed entry becomes seen, but one unseen entry remains, so the symbol is not
    // hidden yet.
    calls_.EntrySelected(0);
    EXPECT_EQ(mark.size(), 0);
    EXPECT_TRUE(missed.index(0, 0).data(NCallsModel::DisplayedRole).toBool());
    calls_.EntrySelected(0);
    // Re-selecting a seen entry and selecting past the end emit nothing.
    calls_.EntrySelected(5);
    EXPECT_EQ(mark.size(), 0);
    // The last unseen entry hides the symbol with a single false. Selecting it again emits nothing
    // more.
    calls_.EntrySelected(1);
    ASSERT_EQ(mark.size(), 1);
    EXPECT_FALSE(mark[0][0].toBool());
    EXPECT_TRUE(calls_.AllWereDisplayed());
    calls_.EntrySelected(1);
    EXPECT_EQ(mark.size(), 1);
}

TEST_F(CallHistory, CallBackAndAddToTheAddressBookFile) {
    // XDG_DATA_HOME is set before the book is built, so the book's file lands under dir_/data.
    ScopedEnv xdg("XDG_DATA_HOME", (dir_ / "data").string());
    NAddrBook book;
    calls_.SetAddressBook(&book);
    calls_.AddCall(NCRow::Make("", "100", "a.example"), NCalls::kDialled);
    calls_.AddCall(NCRow::Make("Bo \"B\"", "200", "b.example"), NCalls::kDialled);
    QSignalSpy called(&calls_, &NCalls::CallRequested);
    // Newest first, row 1 is "100" and row 0 is "200". Row 2 does not exist, so only two call
    // requests arrive.
    calls_.DoubleClick(1);
    calls_.CtxMenu(NCalls::kTagCallBack, 0);
    calls_.DoubleClick(2);
    ASSERT_EQ(called.size(), 2);
    EXPECT_EQ(called[0][0].toString(), "100");
    EXPECT_EQ(called[0][1].toString(), "a.example");
    EXPECT_EQ(called[1][0].toString(), "200");

    // "200" is added first, yet the expected rows put "100" first by ID. The empty name of the
    // first call is stored as an empty Name, which is why that line starts with "|".
    calls_.CtxMenu(NCalls::kTagAddToAddressBook, 0);
    calls_.CtxMenu(NCalls::kTagAddToAddressBook, 1);
    book.WindowClosed();
    EXPECT_EQ(Sqlite(dir_ / "data/Dravik/AddrBook",
                     {"select Name, Tel, Forname from ADDRBOOK order by ID;"}),
              "|100|a.example\nBo \"B\"|200|b.example\n");
}

// ---- the JSON store --------------------------------------------------------------------------

void WriteFile(const fs::path& file, const std::string& text) {
    // Creates the parent folders first, since the store file sits several levels deep.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Run by StoreReadAgainByANewProcess in a new process with its XDG_CONFIG_HOME: loads the
// process's own store, checks it and adds a call.
TEST(CallHistoryChild, DISABLED_LoadCheckAndAdd) {
    NCalls calls;
    QStringList dialled;
    for (const NCRowPtr& r : calls.List(NCalls::kDialled))
        dialled << r->iName + "|" + r->iHardNumber + "|" + r->iServer + "|" + r->iDuration;
    EXPECT_EQ(dialled, QStringList({"Anna|100|a.example|0:59 min", "|200||", "||b|"}));
    EXPECT_TRUE(calls.List(NCalls::kAnswered).empty());
    ASSERT_EQ(calls.List(NCalls::kMissed).size(), 1u);
    EXPECT_TRUE(calls.List(NCalls::kMissed)[0]->iDisplayed) << "loaded entries come back seen";
    EXPECT_EQ(calls.List(NCalls::kMissed)[0]->iNumber, "Eve (300)");
    // -1 and 7 fall back to the stored CurrTab 1, which is Answered. A valid type is returned as
    // given.
    EXPECT_EQ(calls.TabForShow(-1), NCalls::kAnswered);
    EXPECT_EQ(calls.TabForShow(NCalls::kMissed), NCalls::kMissed);
    EXPECT_EQ(calls.TabForShow(7), NCalls::kAnswered);

    // Adding Zoë and making Missed current are what the parent later expects to find as CurrTab 2
    // and a second missed entry.
    calls.AddCall(NCRow::Make("Zoë", "400", "z.example"), NCalls::kMissed);
    calls.SetCurrentType(NCalls::kMissed);
    EXPECT_TRUE(calls.Save());
}

TEST(CallHistoryStore, ReadAgainByANewProcessKeepsOtherKeys) {
    tk::TempDir dir("contacts-calls-store");
    const fs::path file = dir / "config/Dravik/Telvaro.json";
    WriteFile(file, R"({
        "Prefs": {"RTPPort": "10500"},
        "CFUdate": 5,
        "Calls": {
            "Other": "kept",
            "CurrTab": 1,
            "Dialled": [
                {"Name": "Anna", "HardNum": "100", "Server": "a.example", "Duration": "0:59 min"},
                42, "text", null, [1],
                {"Name": 7, "HardNum": "200", "Server": {"x": 1}, "Date": true},
                {"Server": "b"}
            ],
            "Answered": "not a list",
            "Missed": [{"Name": "Eve", "HardNum": "300", "Server": "e"}]
        }
    })");
    tk::Process::Options options;
    options.logFile = dir / "child.log";
    options.env = {{"XDG_CONFIG_HOME", (dir / "config").string()}};
    // /proc/self/exe re-runs this same test binary. The child reads Dravik/Telvaro.json under the
    // XDG_CONFIG_HOME given here.
    tk::Process child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                       "--gtest_filter=CallHistoryChild.DISABLED_LoadCheckAndAdd"},
                      options);
    // Exit code 0 means the child's own expectations held. Otherwise its log is printed.
    ASSERT_EQ(child.wait(30000ms), 0) << tk::ReadFile(dir / "child.log");

    UserDefaults stored{file};
    EXPECT_EQ(stored.Value("Prefs").toMap().value("RTPPort").toString(), "10500");
    EXPECT_EQ(stored.Value("CFUdate").toInt(), 5);
    const QVariantMap calls = stored.Value("Calls").toMap();
    EXPECT_EQ(calls.value("Other").toString(), "kept");
    EXPECT_EQ(calls.value("CurrTab").toInt(), 2);
    // Saving drops the junk entries and turns Answered, which was not a list, into an empty list.
    // Other keys inside and outside Calls survive.
    EXPECT_EQ(calls.value("Dialled").toList().size(), 3);
    EXPECT_EQ(calls.value("Answered").toList().size(), 0);
    const QVariantList missed = calls.value("Missed").toList();
    ASSERT_EQ(missed.size(), 2);
    const QVariantMap zoe = missed[0].toMap();
    // QVariantMap keys come back sorted. Exactly these five fields are written for an entry, and
    // Duration is a string even when empty.
    EXPECT_EQ(zoe.keys(), QStringList({"Date", "Duration", "HardNum", "Name", "Server"}));
    EXPECT_EQ(zoe.value("Name").toString(), "Zoë");
    EXPECT_EQ(zoe.value("HardNum").toString(), "400");
    EXPECT_FALSE(zoe.value("Date").toString().isEmpty());
    EXPECT_EQ(zoe.value("Duration").typeId(), QMetaType::QString);
}

TEST(CallHistoryStore, StoredTabOutOfRangeReadsAsDialled) {
    struct Case {
        const char* stored;  // the JSON value of "Calls"
        int tab;
    } cases[] = {
        {R"({"CurrTab": 2})", 2},
        {R"({"CurrTab": 1.0})", 1},
        {R"({"CurrTab": 3})", 0},
        {R"({"CurrTab": -1})", 0},
        {R"({"CurrTab": 1e300})", 0},
        {R"({"CurrTab": "1"})", 0},
        {R"({"CurrTab": true})", 0},
        {R"({})", 0},
        {R"([1, 2])", 0},
        {R"("Calls")", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        tk::TempDir dir("contacts-calls-tab");
        WriteFile(dir / "Telvaro.json", std::string(R"({"Calls": )") + c.stored + "}");
        UserDefaults defaults{dir / "Telvaro.json"};
        NCalls calls(&defaults);
        EXPECT_EQ(calls.CurrentType(), c.tab);
        EXPECT_EQ(calls.TabForShow(-1), c.tab);
        for (int t = 0; t < NCalls::kTypes; ++t) EXPECT_TRUE(calls.List(t).empty());
    }
}

}  // namespace
