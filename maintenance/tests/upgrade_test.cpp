// The version file, the version compare and the release notes' RTF reader.
#include <gtest/gtest.h>

#include <QFile>

#include <clocale>
#include <cstdlib>

#include "telvaro/maintenance/upgrade/rtf_text.h"
#include "telvaro/maintenance/upgrade/version_file.h"

using namespace telvaro::maintenance;

namespace {

const QByteArray kHash = QByteArray("0123456789abcdef").repeated(4);
using S = VersionFileStatus;

// One version file text and what the parser must leave in VersionFile: empty version or name
// strings where the row expects those fields unset, and `hash` tells whether the 32 bytes must be
// there.
struct Row {
    QByteArray file;
    S status;
    const char* version;
    const char* name;
    bool hash;
};

// Kept as one function so the same rows run once in the default locale and once where the decimal
// mark is a comma.
void CheckVersionFiles() {
    const QByteArray longName = QByteArray(256, 'a');
    // A valid first line followed by 1100 filler bytes, so the file runs past the 1023 bytes that
    // are read, yet it still parses as Ok.
    const QByteArray padded = "2.1:pkg.deb:" + kHash + "\n" + QByteArray(1100, '#');
    // 1023 - 12 - 10 = 1001 spaces: "2.1:pkg.deb" (11 bytes) plus 1001 spaces plus ":" ends at
    // byte 1013, so only 10 of the 64 hash digits fall inside the read. The name keeps its
    // trailing spaces in the text but is expected as "pkg.deb".
    const QByteArray cutHash = QByteArray(1023 - 12 - 10, ' ');
    const Row rows[] = {
        {"2.1:telvaro-2.1.tar.gz:" + kHash, S::Ok, "2.1", "telvaro-2.1.tar.gz", true},
        {"2.1:telvaro_2.1+b1-x.deb:" + kHash.toUpper() + "\r\n", S::Ok, "2.1",
         "telvaro_2.1+b1-x.deb", true},
        {"2.1:pkg.deb\n", S::NoHash, "2.1", "pkg.deb", false},  // the two-field form
        {"2.1:pkg.deb:abc\n", S::NoHash, "2.1", "pkg.deb", false},
        {"2.1:pkg.deb:" + kHash + ":more", S::Ok, "2.1", "pkg.deb", true},
        {"2.1\n", S::NoFileName, "", "", false},
        {"2.1:\n", S::NoFileName, "2.1", "", false},
        {"2.10:pkg.deb:" + kHash, S::Ok, "2.10", "pkg.deb", true},
        {"123456789012345:pkg:" + kHash, S::Ok, "12345678901", "pkg", true},
        {"2.1:../x:" + kHash, S::BadFileName, "2.1", "", false},
        {"2.1:a/b:" + kHash, S::BadFileName, "2.1", "", false},
        {"2.1:.hidden:" + kHash, S::BadFileName, "2.1", "", false},
        {"2.1: pkg.deb:" + kHash, S::BadFileName, "2.1", "", false},
        {"2.1:p\xc3\xa4kg:" + kHash, S::BadFileName, "2.1", "", false},
        {"2.1:" + longName + ":" + kHash, S::BadFileName, "2.1", "", false},
        {QByteArray("2.1:pkg\0.deb:", 13) + kHash, S::NoHash, "2.1", "pkg", false},
        // Only the first 1023 bytes count: what follows is never read, a hash cut there is none.
        {padded, S::Ok, "2.1", "pkg.deb", true},
        {"2.1:pkg.deb" + cutHash + ":" + kHash, S::NoHash, "2.1", "pkg.deb", false},
    };
    // Each row gets a fresh VersionFile, and all fields are checked whatever the status, so a
    // failing parse must leave the fields exactly as the row says.
    for (const Row& row : rows) {
        // The first 60 bytes name the failing row without printing the 1100-byte rows whole.
        SCOPED_TRACE(row.file.left(60).toStdString());
        VersionFile info;
        EXPECT_EQ(ParseVersionFile(row.file, &info), row.status);
        EXPECT_EQ(info.version, row.version);
        EXPECT_EQ(info.fileName, row.name);
        EXPECT_EQ(info.sha256, row.hash ? QByteArray::fromHex(kHash) : QByteArray());
    }

    // Server version against own version. For example, "2.1" vs "2.10" is false because both read
    // as 2.1; "2.2" vs "2.10" is true because 2.2 > 2.1; "1,5" reads as 1, which is not above 1.
    const struct {
        const char* server;
        const char* own;
        bool newer;
    } compares[] = {
        {"2.1", "2.05", true},     {"2.1", "2.10", false}, {"2.10", "2.1", false},
        {"2.2", "2.10", true},     {"10", "9.99", true},   {"0.2", "0.1.0", true},
        {"0.1.5", "0.1.0", false}, {"1,5", "1", false},    {"", "0.1", false},
        {"abc", "0", false},       {" 3.0", "2.9", true},  {"nan", "0", false},
        {"inf", "9", false},       {"-5", "0", false},
    };
    for (const auto& c : compares)
        EXPECT_EQ(IsNewerVersion(c.server, c.own), c.newer) << c.server << " vs " << c.own;
    // Only the leading number counts: "0.1.0" stops at its second dot.
    EXPECT_DOUBLE_EQ(VersionNumber("2.1"), 2.1);
    EXPECT_DOUBLE_EQ(VersionNumber("0.1.0"), 0.1);
}

}  // namespace

TEST(UpgradeVersionFile, ReadAndCompared) {
    CheckVersionFiles();
}

TEST(UpgradeVersionFile, ReadTheSameWhereTheDecimalMarkIsAComma) {
    const char* before = std::setlocale(LC_ALL, nullptr);
    // The text from setlocale is copied, since a later setlocale call may overwrite the storage it
    // points into.
    const std::string saved = before ? before : "C";
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is needed";
    // Proves the locale took effect: std::atof stops at the dot, so "2.1" reads as 2.
    EXPECT_EQ(std::atof("2.1"), 2.0) << "the locale reads a comma as the decimal mark";
    CheckVersionFiles();
    // Puts the saved locale back so later tests run as before.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(UpgradeNotes, RtfReadAsPlainText) {
    const struct {
        const char* file;
        const char16_t* text;
    } fixtures[] = {
        {"wordpad.rtf",
         u"Telvaro 9.0\n\u00b7\tCaf\u00e9 lines: \u201cfive\u201d calls at once\n"
         u"\u00b7\tCosts \u20ac 0,00 \u2013 no {fees} \\ ever\n"
         u"Stra\u00dfe & Gr\u00fc\u00dfe\nsee the site\n"},
        {"textedit.rtf",
         u"What is new\n\n\u2022\tPresence for every line\u2014faster\n"
         u"\u2022\tNotes in \u0420\u0443\u0441\u0441\u043a\u0438\u0439\n"
         u"Smile: \U0001F600!"},
    };
    for (const auto& f : fixtures) {
        // The notes folder comes from a build-time string macro, joined to the fixture name.
        QFile file(QStringLiteral(TELVARO_TESTKIT_NOTES_DIR "/") + QString::fromLatin1(f.file));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << f.file;
        EXPECT_EQ(RtfToText(file.readAll()).toStdString(), QString::fromUtf16(f.text).toStdString())
            << f.file;
    }
    // Not RTF: shown as it is. Broken RTF: no crash, no endless loop.
    EXPECT_EQ(RtfToText("Plain notes\n"), "Plain notes\n");
    // A \' escape with no hex digits after it at the end of the input gives only the text before
    // it.
    EXPECT_EQ(RtfToText("{\\rtf1 a\\'"), "a");
    EXPECT_EQ(RtfToText("{\\rtf1 x\\u"), "x");
    // \bin claims far more bytes than remain; "y" is expected and the rest is not.
    EXPECT_EQ(RtfToText("{\\rtf1 y\\bin999999 zz}"), "y");
    // 100000 nested groups: only the empty result is expected.
    EXPECT_EQ(RtfToText("{\\rtf1 " + QByteArray(100000, '{') + "deep}"), "");
}
