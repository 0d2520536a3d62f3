// Peer bytes made fit to show in a chat window.
#include <gtest/gtest.h>

#include "telvaro/contacts/chat_text.h"

namespace {

using telvaro::contacts::ChatName;
using telvaro::contacts::ChatText;
using telvaro::contacts::WithoutHiddenMarks;

// ChatText turns CRLF into LF and keeps tabs, but drops other controls, including the NUL (which
// is why that case passes an explicit length of 10), escape, delete and C1 controls. ChatName
// drops line breaks and tabs as well. Markup stays literal text, and invalid bytes do not end the
// conversion.
TEST(ChatText, Utf8WithoutControlsButLinesAndTabs) {
    const struct {
        QByteArray bytes;
        QString text;  // ChatText
        QString name;  // ChatName
    } cases[] = {
        {"caf\xc3\xa9 \xe2\x82\xac", QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac"),
         QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac")},
        {"a\r\nb\tc", "a\nb\tc", "abc"},
        {QByteArray("x\0y\x01\x1b[31m\x7f", 10), "xy[31m", "xy[31m"},
        {"bad \xff\xfe end", QString::fromUtf8("bad \xef\xbf\xbd\xef\xbf\xbd end"),
         QString::fromUtf8("bad \xef\xbf\xbd\xef\xbf\xbd end")},
        {"\xc2\x85next", "next", "next"},  // C1 control (NEL)
        {"<b>x</b>", "<b>x</b>", "<b>x</b>"},
        {"\r\n", "\n", ""},
    };
    for (const auto& c : cases) {
        // The input is printed as hex because it may not be printable.
        EXPECT_EQ(ChatText(c.bytes), c.text) << c.bytes.toHex().constData();
        EXPECT_EQ(ChatName(c.bytes), c.name) << c.bytes.toHex().constData();
    }
}

// Names and texts a hostile peer sends to make the screen lie: every bidirectional control and
// zero-width character goes, wherever it stands; letters of right-to-left scripts stay.
TEST(ChatText, HiddenMarksGo) {
    const struct {
        const char* why;
        QString in;
        QString out;
    } cases[] = {
        {"right-to-left override", QStringLiteral("ann\u202Egnp.exe"), "anngnp.exe"},
        {"every embedding and override", QStringLiteral("\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee"),
         "abcde"},
        {"isolates", QStringLiteral("\u2066x\u2067y\u2068z\u2069"), "xyz"},
        {"marks", QStringLiteral("\u200Eleft\u200Fright\u061C"), "leftright"},
        {"zero-width", QStringLiteral("a\u200Bd\u200Cm\u200Di\u2060n\uFEFF"), "admin"},
        {"only marks", QStringLiteral("\u202E\u200B\u2066"), ""},
        {"Hebrew and Arabic letters stay",
         QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u0633\u0644\u0627\u0645"),
         QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u0633\u0644\u0627\u0645")},
        {"neighbours stay", QStringLiteral("\u200A\u2010\u2028\u2061\u2065\u206A"),
         QStringLiteral("\u200A\u2010\u2028\u2061\u2065\u206A")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(WithoutHiddenMarks(c.in), c.out);
        // Each case goes through WithoutHiddenMarks, through ChatName from both bytes and QString,
        // and through ChatText with an extra line carrying its own override. The override goes,
        // and the line break and tab stay.
        const QByteArray bytes = c.in.toUtf8();
        EXPECT_EQ(ChatName(bytes), c.out);
        EXPECT_EQ(ChatName(c.in), c.out);
        EXPECT_EQ(ChatText(bytes + QStringLiteral("\n\u202Etxt\t").toUtf8()), c.out + "\ntxt\t");
    }
}

}  // namespace
