/*
 * Tests the UserDefaults JSON store. Value types are kept across a restart, which a child process
 * checks by running this binary's disabled test. The file is saved as mode 0600 and replaced
 * whole. An unparsable file is moved to ".bad" and logged, an unreadable path is never
 * overwritten, and a missing file starts empty and gets a private folder.
 */
#include "telvaro/platform/settings/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QFile>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "telvaro/platform/log.h"
#include "telvaro/testkit/testkit.h"

using telvaro::settings::UserDefaults;
namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void Write(const fs::path& file, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // store opens it.
    std::ofstream(file) << text;
}

QVariantMap Sample() {
    // One value of each kind the store must keep. "big" is 2^40 = 1099511627776, which does not
    // fit a 32-bit int.
    return {
        {"text", QStringLiteral("héllo")},
        {"int", 7},
        {"big", qlonglong(1) << 40},
        {"double", 2.5},
        {"flag", true},
        {"list", QVariantList{1, QStringLiteral("two")}},
        {"date", QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 8), Qt::UTC)},
    };
}

// Reads the store written by TypesKeptAcrossRestart in a fresh process.
TEST(UserDefaultsChild, DISABLED_ReadBack) {
    // The parent passes the file's path through this variable.
    const char* file = std::getenv("TELVARO_DEFAULTS_FILE");
    ASSERT_TRUE(file);
    UserDefaults store{fs::path(file)};
    QVariantMap m = store.Value("Prefs").toMap();
    const QVariantMap want = Sample();
    EXPECT_EQ(m.keys(), want.keys());
    EXPECT_EQ(m["text"].typeId(), QMetaType::QString);
    EXPECT_EQ(m["text"].toString(), QStringLiteral("héllo"));
    // An integer written as int (7) comes back as LongLong, and so does the integer inside the
    // list.
    EXPECT_EQ(m["int"].typeId(), QMetaType::LongLong);
    EXPECT_EQ(m["int"].toInt(), 7);
    EXPECT_EQ(m["big"].toLongLong(), qlonglong(1) << 40);
    EXPECT_EQ(m["double"].typeId(), QMetaType::Double);
    EXPECT_EQ(m["double"].toDouble(), 2.5);
    EXPECT_EQ(m["flag"].typeId(), QMetaType::Bool);
    ASSERT_EQ(m["list"].toList().size(), 2);
    EXPECT_EQ(m["list"].toList().at(0).typeId(), QMetaType::LongLong);
    EXPECT_EQ(m["list"].toList().at(1).toString(), QStringLiteral("two"));
    EXPECT_EQ(m["date"].typeId(), QMetaType::QDateTime);
    // The date must match exactly, down to its 8 milliseconds in UTC.
    EXPECT_EQ(m["date"].toDateTime(), want["date"].toDateTime());
    EXPECT_EQ(store.Value("Calls").toMap().value("CurrTab").toInt(), 2);
}

TEST(UserDefaults, TypesKeptAcrossRestart) {
    tk::TempDir dir;
    const fs::path file = dir / "Telvaro.json";
    {
        UserDefaults store{file};
        store.SetValue("Prefs", Sample());
        store.SetValue("Calls", QVariantMap{{"CurrTab", 2}});
        ASSERT_TRUE(store.Synchronize());
    }
    tk::Process::Options options;
    options.logFile = dir / "child.log";
    options.env = {{"TELVARO_DEFAULTS_FILE", file.string()}};
    // /proc/self/exe runs this same test binary again. The disabled test runs only because of the
    // flag and the filter, so normal runs skip it.
    tk::Process child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                       "--gtest_filter=UserDefaultsChild.DISABLED_ReadBack"},
                      options);
    // Exit status 0 means every check in the child passed. Its log is printed when it does not.
    EXPECT_EQ(child.wait(30000ms), 0) << tk::ReadFile(dir / "child.log");
}

TEST(UserDefaults, FileIsPrivateAndReplacedWhole) {
    tk::TempDir dir;
    const fs::path file = dir / "Telvaro.json";
    Write(file, R"({"Prefs": {"a": 1}})");
    ::chmod(file.c_str(), 0644);
    mode_t old = ::umask(022);
    UserDefaults store{file};
    store.SetValue("Prefs", QVariantMap{{"a", 2}});
    bool saved = store.Synchronize();
    ::umask(old);
    ASSERT_TRUE(saved);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    size_t entries = 0;
    // Only regular files are counted; exactly one, the store, must remain.
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
    EXPECT_EQ(UserDefaults{file}.Value("Prefs").toMap().value("a").toInt(), 2);
}

TEST(UserDefaults, UnparsableFileIsMovedAsideAndLogged) {
    struct Case {
        const char* name;
        std::string text;
    };
    for (const Case& c :
         {Case{"garbage", "not json at all"}, Case{"truncated", R"({"Prefs": {"RTPPort": "5060")"},
          Case{"not an object", R"(["Prefs"])"}}) {
        SCOPED_TRACE(c.name);
        tk::TempDir dir;
        const fs::path file = dir / "Telvaro.json";
        Write(file, c.text);

        std::vector<std::string> logged;
        std::optional<UserDefaults> store;
        {
            // Log lines from opening the store are collected so that the single Prefs line can be
            // checked.
            telvaro::log::Capture capture;
            store.emplace(file);
            EXPECT_FALSE(store->Value("Prefs").isValid());
            logged = capture.Lines(telvaro::log::Category::Prefs);
        }

        // The bad file is moved aside byte for byte.
        EXPECT_EQ(tk::ReadFile(dir / "Telvaro.json.bad"), c.text);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("Telvaro.json.bad"), std::string::npos) << logged[0];

        store->SetValue("Prefs", QVariantMap{{"b", 1}});
        ASSERT_TRUE(store->Synchronize());
        // Saving a fresh store does not touch the ".bad" copy.
        EXPECT_EQ(tk::ReadFile(dir / "Telvaro.json.bad"), c.text) << "the old file is kept";
    }
}

TEST(UserDefaults, UnreadableFileIsNeverOverwritten) {
    tk::TempDir dir;
    const fs::path file = dir / "Telvaro.json";
    // A directory at the file's path cannot be read as the store, so Synchronize must fail and
    // leave it in place.
    fs::create_directory(file);  // cannot be opened as a file, even by root
    UserDefaults store{file};
    store.SetValue("Prefs", QVariantMap{{"b", 1}});
    EXPECT_FALSE(store.Synchronize());
    EXPECT_TRUE(fs::is_directory(file));
}

TEST(UserDefaults, MissingFileStartsEmptyAndCreatesPrivateFolder) {
    tk::TempDir dir;
    const fs::path file = dir / "new" / "Telvaro.json";
    UserDefaults store{file};
    EXPECT_FALSE(store.Value("Prefs").isValid());
    store.SetValue("Prefs", QVariantMap{{"a", 1}});
    store.SetValue("Gone", 1);
    // An invalid QVariant removes the key, so the reopened store has no "Gone".
    store.SetValue("Gone", QVariant());
    ASSERT_TRUE(store.Synchronize());
    // The missing "new" folder is created with owner-only permissions.
    EXPECT_EQ(fs::status(dir / "new").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(UserDefaults{file}.Value("Gone").isValid());
}

}  // namespace
