// Peer bytes made fit to show in a chat window.
#include <gtest/gtest.h>

#include "telvaro/contacts/chat_text.h"

namespace {

using telvaro::contacts::ChatName;
using telvaro::contacts::ChatText;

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
        EXPECT_EQ(ChatText(c.bytes), c.text) << c.bytes.toHex().constData();
        EXPECT_EQ(ChatName(c.bytes), c.name) << c.bytes.toHex().constData();
    }
}

}  // namespace
