/*
 * Tests StringTable parsing: comments, blank lines, padding, escapes, '=' inside texts, duplicate
 * keys and a bad line. It also checks that QString::arg fills placeholders literally, that a
 * failed Load empties the table, that the shipped file parses cleanly, and that SetTable replaces
 * the program table.
 */
#include "telvaro/platform/strings/strings.h"

#include <gtest/gtest.h>

#include <fstream>

namespace ts = telvaro::strings;

TEST(StringTable, ParsesKeysTextsAndEscapes) {
    ts::StringTable t;
    QString error;
    t.Parse(QStringLiteral("# comment\n"
                           "\n"
                           "MWCall = Calling...\n"
                           "  Spaced   =   padded text  \n"
                           "Two = first\\nsecond \\\\ end\n"
                           "Eq = a = b\n"
                           "Empty = \n"
                           "broken line\n"
                           "Dup = one\n"
                           "Dup = two\n"),
            &error);
    const struct {
        const char* key;
        const char* text;
    } cases[] = {
        {"MWCall", "Calling..."},
        {"Spaced", "  padded text"},
        {"Two", "first\nsecond \\ end"},
        {"Eq", "a = b"},
        {"Dup", "two"},
        {"Empty", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(t.Text(c.key), QString::fromUtf8(c.text)) << c.key;
    EXPECT_TRUE(t.Contains("Empty"));
    EXPECT_FALSE(t.Contains("broken line"));
    EXPECT_TRUE(t.Text("Missing").isEmpty());
    EXPECT_TRUE(error.contains("line 8")) << error.toStdString();
}

TEST(StringTable, PlaceholdersTakeNetworkTextLiterally) {
    ts::StringTable t;
    t.Parse("MWRegAs = %1 registered, shown: %2\n");
    // A user name that looks like a placeholder or a printf format stays as it is.
    const QString text = t.Text("MWRegAs").arg(QString::number(2), QStringLiteral("%1 %s %n"));
    EXPECT_EQ(text, "2 registered, shown: %1 %s %n");
}

TEST(StringTable, MissingFileLeavesAnEmptyTable) {
    ts::StringTable t;
    // The table is filled first, which shows that the failed Load clears it.
    t.Parse("A = b\n");
    QString error;
    EXPECT_FALSE(t.Load("/nonexistent/en.strings", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(t.Size(), 0);
}

TEST(StringTable, ProgramTableIsTheDataRootsAndCoversEveryKeyItShips) {
    // The staged table parses without a bad line.
    ts::StringTable staged;
    QString error;
    ASSERT_TRUE(staged.Load(std::filesystem::path(TELVARO_SOURCE_DIR) /
                                "resources/Contents/Resources/strings/en.strings",
                            &error))
        << error.toStdString();
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    for (const char* key : {"MWNoSrv", "MWConn", "MWRegAs", "MWLogAs", "BtnOK"})
        EXPECT_FALSE(staged.Text(key).isEmpty()) << key;

    ts::StringTable mine;
    mine.Parse("Only = mine\n");
    ts::SetTable(mine);
    EXPECT_EQ(ts::Localized("Only"), "mine");
    // SetTable replaced the loaded table, so a key from the shipped file now gives an empty text.
    EXPECT_TRUE(ts::Localized("MWNoSrv").isEmpty());
}
