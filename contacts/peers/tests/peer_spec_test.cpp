// The peer spec's wire form against a second writer (Python's plistlib made the corpus files),
// the decoder against what anyone on the network may send, and the rules for showing, calling
// and publishing a spec.
#include "telvaro/contacts/peers/peer_spec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <QVariantMap>

#include <ostream>

// Lets gtest print QString values as quoted text in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

namespace fs = std::filesystem;
using namespace telvaro::contacts::peers;

// The "ok-" or "bad-" prefix of each file name here decides the expected result in CorpusReplay.
const fs::path kCorpus = fs::path(TELVARO_SOURCE_DIR) / "contacts/peers/tests/corpus";

// Reads the whole file as raw bytes; a missing file yields an empty array, which the fixture test
// rejects with ASSERT_FALSE.
QByteArray ReadCorpus(const std::string& name) {
    std::ifstream in(kCorpus / name, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    return QByteArray::fromStdString(bytes);
}

QString Decode(const QByteArray& bytes) {
    return DecodePeerSpec(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Compares hex strings, so a mismatch prints readable bytes, then decodes the encoded bytes to
// check the round trip.
TEST(PeerSpecCodec, EncodesAsTheFixtureAndBack) {
    struct Case {
        QString spec;
        const char* fixture;
    } cases[] = {
        {QStringLiteral("Anna Berg\n55\nsip.example.org"), "ok-binary-three-lines"},
        {QString::fromUtf8("Zoë Ångström\n7\nsip.example.org"), "ok-binary-utf16-name"},
        {QStringLiteral("Anna Berg"), "ok-binary-name-only"},
        {QString(211, QLatin1Char('a')), "ok-binary-255-bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const QByteArray fixture = ReadCorpus(c.fixture);
        ASSERT_FALSE(fixture.isEmpty());
        std::optional<QByteArray> bytes = EncodePeerSpec(c.spec);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->toHex().toStdString(), fixture.toHex().toStdString());
        EXPECT_EQ(Decode(*bytes), c.spec);
    }
}

TEST(PeerSpecCodec, AListOf256BytesIsNotPublished) {
    // 212 ASCII characters make 256 bytes, one more than a TXT string holds, so there is nothing
    // to publish.
    EXPECT_FALSE(EncodePeerSpec(QString(212, QLatin1Char('a'))).has_value());
    // Non-ASCII text is written as UTF-16: half the characters reach the limit.
    EXPECT_FALSE(EncodePeerSpec(QString(106, QChar(0xE9))).has_value());
    EXPECT_TRUE(EncodePeerSpec(QString(95, QChar(0xE9))).has_value());
}

// The corpus, replayed under the sanitizers: ok-* give a spec, bad-* the empty one.
TEST(PeerSpecCodec, CorpusReplay) {
    // Counting the files keeps an empty or wrong corpus directory from passing with no checks at
    // all.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(kCorpus)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const QString spec = Decode(ReadCorpus(name));
        // rfind from position 0 tests only the prefix.
        if (name.rfind("ok-", 0) == 0) {
            EXPECT_FALSE(spec.isEmpty());
        } else {
            EXPECT_TRUE(spec.isEmpty()) << spec.toStdString();
        }
        ++files;
    }
    EXPECT_GE(files, 14);
}

// A peer's server line must not read backwards, nor its name hide a second one.
TEST(PeerSpecCodec, DecodingDropsHiddenMarks) {
    // The escapes are invisible formatting characters. Decoding must drop every one of them while
    // keeping the visible text, its order and the line breaks.
    const QString hostile = QStringLiteral("Ann\u200B\u2066Bo\n5\u200F5\n\u202Egro.elpmaxe.pis");
    const std::optional<QByteArray> wire = EncodePeerSpec(hostile);
    ASSERT_TRUE(wire.has_value());
    const QString spec = Decode(*wire);
    EXPECT_EQ(spec, QStringLiteral("AnnBo\n55\ngro.elpmaxe.pis"));
    EXPECT_EQ(SpecCellText(spec), QStringLiteral("AnnBo\n55@gro.elpmaxe.pis"));
}

// Only a plist whose root is a string is accepted. A dict root, unterminated XML, a bare binary
// header and a null pointer with zero length all decode to the empty string.
TEST(PeerSpecCodec, DecodesStringRootsOnly) {
    const QByteArray xmlString =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
        "<string>Anna &amp; Bo\n1\nS</string></plist>";
    // The XML entity &amp; is unescaped in the decoded spec.
    EXPECT_EQ(Decode(xmlString), QStringLiteral("Anna & Bo\n1\nS"));
    EXPECT_EQ(Decode("<plist version=\"1.0\"><dict><key>a</key><string>b</string></dict></plist>"),
              QString());
    EXPECT_EQ(Decode("<plist version=\"1.0\"><string>unterminated"), QString());
    EXPECT_EQ(Decode("bplist00"), QString());
    EXPECT_EQ(DecodePeerSpec(nullptr, 0), QString());
    // A valid list longer than one TXT string can hold is refused, not read past.
    const QByteArray ok = ReadCorpus("ok-binary-255-bytes");
    EXPECT_FALSE(Decode(ok).isEmpty());
    // One extra trailing byte makes 256 bytes, over the TXT limit, so the input is refused even
    // though the plist before that byte is valid.
    EXPECT_TRUE(Decode(ok + '\0').isEmpty());
}

// The cell shows the first three lines and drops any later line. A contact needs a non-empty user
// and server and no control character in any line, even a dropped one: the "extra" line is fine,
// but "\t" makes the spec uncallable. The name line may be empty.
TEST(PeerSpec, CellTextAndContact) {
    struct Case {
        QString spec;
        QString cell;
        bool callable;
    } cases[] = {
        {"Anna\n55\nS", "Anna\n55@S", true},
        {"Anna\n55\nS\nextra", "Anna\n55@S", true},
        {"Anna", "Anna", false},
        {"Anna\n55", "Anna\n55", false},
        {"", "", false},
        {"\n55\nS", "\n55@S", true},  // no full name: still a user at a server
        {"Anna\n\nS", "Anna\n@S", false},
        {"Anna\n55\n", "Anna\n55@", false},
        {"Anna\n55\nS\r", "Anna\n55@S\r", false},
        {QString::fromUtf8("Anna\x1b[2J\n55\nS"), QString::fromUtf8("Anna\x1b[2J\n55@S"), false},
        {QString::fromUtf8("Anna\n5\u00855\nS"), QString::fromUtf8("Anna\n5\u00855@S"), false},
        {"Anna\n55\nS\n\t", "Anna\n55@S", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec.toStdString());
        EXPECT_EQ(SpecCellText(c.spec), c.cell);
        std::optional<PeerContact> contact = ContactFromSpec(c.spec);
        EXPECT_EQ(contact.has_value(), c.callable);
        // A callable spec maps its first three lines to name, user and server.
        if (contact && c.callable) {
            const QStringList lines = c.spec.split('\n');
            EXPECT_EQ(contact->name, lines[0]);
            EXPECT_EQ(contact->user, lines[1]);
            EXPECT_EQ(contact->server, lines[2]);
        }
    }
}

// RdvNameFor drops the last dot-separated label: "a.b.c" gives "a.b", and "Office." gives "Office"
// because a trailing dot leaves an empty last label. A name with no dot is kept. An empty result,
// as for "" or ".hidden", falls back to a fixed name.
TEST(PeerSpec, ServiceNames) {
    struct Case {
        const char* machine;
        const char* name;
    } cases[] = {
        {"Office.local", "Office"}, {"a.b.c", "a.b"},      {"", "Yarrowdock"},
        {"office", "office"},       {"Office.", "Office"}, {".hidden", "Yarrowdock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        EXPECT_EQ(RdvNameFor(QString::fromUtf8(c.machine)), QString::fromUtf8(c.name));
    }
}

// Registered servers are tried in list order, but the host given as the last argument wins over
// earlier ones. The spec takes the user id of the first enabled account whose Route matches, so
// the disabled "off" account is skipped. A first match with an empty user id, no matching account,
// or entries that are not maps all give the name alone.
TEST(PeerSpec, WhatACopyPublishes) {
    auto account = [](const char* route, const char* user, const char* enabled) {
        return QVariantMap{{"Route", route}, {"UserId", user}, {"Enabled", enabled}};
    };
    const QVariantList accounts{account("a.example", "off", "N"), account("a.example", "11", "Y"),
                                account("q.example", "22", "Y"), account("a.example", "33", "Y")};
    struct Case {
        const char* what;
        QStringList servers;
        QVariantList accounts;
        QString want;
    } cases[] = {
        {"no registered server", {}, accounts, "Anna"},
        {"first registered server", {"a.example", "b.example"}, accounts, "Anna\n11\na.example"},
        {"the Qivo host wins", {"a.example", "q.example"}, accounts, "Anna\n22\nq.example"},
        {"no enabled account on it", {"b.example"}, accounts, "Anna"},
        {"first match has no user id",
         {"a.example"},
         {account("a.example", "", "Y"), account("a.example", "11", "Y")},
         "Anna"},
        {"accounts that are no maps", {"a.example"}, {QVariant(5), QVariant("x")}, "Anna"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MakePeerSpec("Anna", c.servers, c.accounts, "q.example"), c.want);
    }
}

}  // namespace
