// Chat windows in one process without a network: the transcript, the window list and where the
// keyboard goes. Sending here has no account to send from.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <vector>

#include "telvaro/platform/log.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/platform/user_info.h"
#include "telvaro/ui/contacts/NSMS.h"

namespace {

using telvaro::strings::Localized;

struct Piece {
    QString text;
    QColor colour;
    bool bold;
    bool image;
};

// The transcript as runs of one format each.
std::vector<Piece> Runs(const QTextEdit* view) {
    std::vector<Piece> runs;
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            const QTextCharFormat fmt = f.charFormat();
            runs.push_back(
                {f.text(), fmt.foreground().color(), fmt.font().bold(), fmt.isImageFormat()});
        }
    return runs;
}

class Chat : public ::testing::Test {
  protected:
    void TearDown() override { NSMS::EndOfPhone(); }
    static QString Me() { return QString::fromStdString(telvaro::userinfo::FullUserName()); }
};

TEST_F(Chat, PeerMarkupIsShownAsTextWithPrefixesAndColours) {
    NSMS::AddMessage("<b>x</b> <img src=x> &amp;", "bob");
    NSMS* chat = NSMS::Find("bob");
    ASSERT_NE(chat, nullptr);
    chat->AppendTextToTextField("mine", true);
    const QString me = Me();
    ASSERT_FALSE(me.isEmpty());
    EXPECT_EQ(chat->Transcript()->toPlainText(),
              "bob:<b>x</b> <img src=x> &amp;\n" + me + ":mine\n");
    const std::vector<Piece> runs = Runs(chat->Transcript());
    ASSERT_EQ(runs.size(), 4u);
    const QColor blue(0, 0, 255);
    EXPECT_EQ(runs[0].text, "bob:");
    EXPECT_FALSE(runs[0].bold);
    EXPECT_NE(runs[0].colour, blue);
    EXPECT_TRUE(runs[1].text.startsWith("<b>x</b> <img src=x> &amp;"));
    EXPECT_EQ(runs[1].colour, blue);
    EXPECT_TRUE(runs[1].bold);
    EXPECT_EQ(runs[2].text, me + ":");
    EXPECT_NE(runs[2].colour, blue);
    EXPECT_FALSE(runs[2].bold);
    EXPECT_EQ(runs[3].text, "mine");
    EXPECT_TRUE(runs[3].bold);
    EXPECT_NE(runs[3].colour, blue);
    for (const Piece& r : runs) EXPECT_FALSE(r.image) << r.text.toStdString();
    // Names and status lines are plain text too.
    EXPECT_EQ(chat->StatusField()->textFormat(), Qt::PlainText);
    NSMS::AddMessage("hi", "<i>eve</i>");
    ASSERT_NE(NSMS::Find("<i>eve</i>"), nullptr);
    EXPECT_EQ(NSMS::Find("<i>eve</i>")->Window()->windowTitle(), "<i>eve</i>");
    EXPECT_EQ(NSMS::Find("<i>eve</i>")->StatusField()->text(),
              Localized("SMSSent").arg("<i>eve</i>"));
}

TEST_F(Chat, TranscriptLosesItsFirst2000CharactersPast50000) {
    NSMS::OpenMessageForUser("bob");
    NSMS* chat = NSMS::Find("bob");
    const QString chunk(995, u'a');  // "bob:" + chunk + "\n" is 1000 characters
    for (int i = 0; i < 50; ++i) NSMS::AddMessage(chunk.toUtf8(), "bob");
    QTextDocument* doc = chat->Transcript()->document();
    EXPECT_EQ(chat->TextLength(), 50000);
    NSMS::AddMessage("z", "bob");  // not yet above 50000 before this line
    EXPECT_EQ(chat->TextLength(), 50006);
    const QString before = chat->Transcript()->toPlainText();
    NSMS::AddMessage("y", "bob");
    EXPECT_EQ(chat->TextLength(), 50006 - 2000 + 6);
    EXPECT_EQ(chat->Transcript()->toPlainText(), before.mid(2000) + "bob:y\n");
    EXPECT_EQ(doc->characterCount() - 1, chat->TextLength());

    // A character outside the BMP astride the cut goes whole, never half.
    NSMS::EndOfPhone();
    NSMS::OpenMessageForUser("bob");
    chat = NSMS::Find("bob");
    const QString smile = QString::fromUtf8("\xf0\x9f\x99\x82");
    NSMS::AddMessage((QString(1995, u'b') + smile).toUtf8(), "bob");  // the pair at 1999, 2000
    for (int i = 0; i < 48; ++i) NSMS::AddMessage(chunk.toUtf8(), "bob");
    NSMS::AddMessage("z", "bob");
    const QString text = chat->Transcript()->toPlainText();
    EXPECT_FALSE(text.front().isLowSurrogate());
    EXPECT_TRUE(text.startsWith(u'\n'));
    EXPECT_EQ(chat->Transcript()->document()->characterCount() - 1, chat->TextLength());
}

TEST_F(Chat, OneWindowPerUserAsTyped) {
    NSMS::AddMessage("one", "bob");
    QPointer<QWidget> window = NSMS::Find("bob")->Window();
    NSMS::AddMessage("two", "bob");
    NSMS::OpenMessageForUser("bob");
    EXPECT_EQ(NSMS::Count(), 1);
    EXPECT_EQ(NSMS::Find("bob")->Window(), window);
    EXPECT_EQ(NSMS::Find("bob")->Transcript()->toPlainText(), "bob:one\nbob:two\n");

    NSMS::AddMessage("hi", "Bob");
    EXPECT_EQ(NSMS::Count(), 2);
    EXPECT_NE(NSMS::Find("Bob")->Window(), window);

    // A notice without a window opens nothing; with one it fills and clears the status.
    NSMS::SetState(true, "carol");
    EXPECT_EQ(NSMS::Find("carol"), nullptr);
    NSMS::SetState(true, "bob");
    EXPECT_EQ(NSMS::Find("bob")->StatusField()->text(), Localized("SMSActive").arg("bob"));
    NSMS::SetState(false, "bob");
    EXPECT_EQ(NSMS::Find("bob")->StatusField()->text(), "");

    // No window for no one, nor for a text with nothing to show.
    NSMS::AddMessage("hi", "");
    NSMS::AddMessage("hi", "\r\n");
    NSMS::AddMessage("", "dave");
    NSMS::AddMessage("\x01\x02", "dave");
    NSMS::OpenMessageForUser("");
    EXPECT_EQ(NSMS::Count(), 2);

    NSMS::EndOfPhone();
    EXPECT_EQ(NSMS::Count(), 0);
    EXPECT_TRUE(window.isNull());
}

TEST_F(Chat, IncomingTextLeavesTheKeyboardWhereItIs) {
    NSMS::OpenMessageForUser("alice");
    NSMS* alice = NSMS::Find("alice");
    ASSERT_TRUE(QTest::qWaitForWindowActive(alice->Window()));
    QTest::keyClicks(QApplication::focusWidget(), "half");

    NSMS::AddMessage("hello", "bob");
    NSMS* bob = NSMS::Find("bob");
    ASSERT_TRUE(bob->Window()->isVisible());
    QTest::qWait(50);
    EXPECT_EQ(QApplication::activeWindow(), alice->Window());
    ASSERT_EQ(QApplication::focusWidget(), alice->Input());

    // Shift+Return breaks the line; Return sends to alice, whose text stays (no account here).
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(QApplication::focusWidget(), "way");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(alice->Input()->toPlainText(), "half\nway");
    EXPECT_EQ(alice->StatusField()->text(), Localized("SMSError").arg("alice"));
    EXPECT_EQ(alice->Transcript()->toPlainText(), "");
    EXPECT_EQ(bob->StatusField()->text(), Localized("SMSSent").arg("bob"));

    // The address book's chat takes the keyboard.
    NSMS::OpenMessageForUser("bob");
    EXPECT_TRUE(QTest::qWaitForWindowActive(bob->Window()));
    EXPECT_EQ(QApplication::focusWidget(), bob->Input());
}

// Closing a window the user has seen frees the chat, object and window; a text that came while
// the window was minimised keeps it, hidden, until it has been seen.
TEST_F(Chat, AClosedWindowFreesItsChatOnceItsTextWasSeen) {
    NSMS::AddMessage("one", "bob");
    QPointer<QWidget> window = NSMS::Find("bob")->Window();
    QPointer<NSMS> bob = NSMS::Find("bob");
    ASSERT_TRUE(window->isVisible());
    window->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return bob.isNull(); }, 2000));
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(NSMS::Count(), 0);
    // The next text starts afresh.
    NSMS::AddMessage("two", "bob");
    EXPECT_EQ(NSMS::Find("bob")->Transcript()->toPlainText(), "bob:two\n");

    NSMS::Find("bob")->Window()->showMinimized();
    NSMS::AddMessage("three", "bob");
    bob = NSMS::Find("bob");
    bob->Window()->close();
    QTest::qWait(50);
    ASSERT_FALSE(bob.isNull()) << "an unseen text is never lost";
    EXPECT_EQ(NSMS::Count(), 1);
    NSMS::OpenMessageForUser("bob");
    EXPECT_EQ(bob->Transcript()->toPlainText(), "bob:two\nbob:three\n");
    bob->Window()->showNormal();
    bob->Window()->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return bob.isNull(); }, 2000));

    // A text that shows the window again between its close and the release keeps the chat.
    NSMS::AddMessage("four", "bob");
    bob = NSMS::Find("bob");
    bob->Window()->close();
    NSMS::AddMessage("five", "bob");
    QTest::qWait(50);
    ASSERT_FALSE(bob.isNull());
    EXPECT_EQ(bob->Transcript()->toPlainText(), "bob:four\nbob:five\n");
}

// New chats from the network: at most kNewPerSource a minute from one address, at most kMaxChats
// listed at once (logged once), while listed users and known contacts always get through.
TEST_F(Chat, NewChatsAreRefusedBeyondTheCapAndTheRatePerAddress) {
    telvaro::log::Capture log;
    NSMS::SetKnownUser([](const QString& user) { return user == "ann" || user == "amy"; });
    const auto admit = [](const char* user, const char* source) {
        const int answer = NSMS::Admit("hi", user, QString::fromLatin1(source));
        if (answer == 200) NSMS::AddMessage("hi", user);
        return answer;
    };
    for (int i = 0; i < NSMS::kNewPerSource; ++i)
        EXPECT_EQ(admit(("r" + std::to_string(i)).c_str(), "127.0.9.1"), 200) << i;
    EXPECT_EQ(admit("r9", "127.0.9.1"), 486);
    EXPECT_EQ(admit("r0", "127.0.9.1"), 200) << "a listed user";
    EXPECT_EQ(admit("ann", "127.0.9.1"), 200) << "a known contact";
    EXPECT_EQ(admit("r9", "127.0.9.2"), 200) << "another address";
    // Nothing to show opens nothing, so it is not refused either.
    EXPECT_EQ(NSMS::Admit("\x01", "r8", "127.0.9.1"), 200);
    EXPECT_EQ(NSMS::Count(), NSMS::kNewPerSource + 2);

    // The user's own chats count towards the cap but are never refused.
    for (int i = NSMS::Count(); i < NSMS::kMaxChats; ++i)
        NSMS::OpenMessageForUser("o" + QString::number(i));
    ASSERT_EQ(NSMS::Count(), NSMS::kMaxChats);
    EXPECT_EQ(admit("s1", "127.0.9.3"), 486);
    EXPECT_EQ(admit("s2", "127.0.9.4"), 486);
    EXPECT_EQ(admit("ann", "127.0.9.3"), 200);
    EXPECT_EQ(admit("r1", "127.0.9.3"), 200);
    int capLines = 0;
    for (const std::string& line : log.Lines(telvaro::log::Category::Ui))
        capLines += line.find("conversations are open") != std::string::npos;
    EXPECT_EQ(capLines, 1);
    // One closed, one more comes in.
    QPointer<NSMS> gone = NSMS::Find("r2");
    gone->Window()->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 2000));
    EXPECT_EQ(admit("amy", "127.0.9.3"), 200);
    EXPECT_EQ(admit("s1", "127.0.9.3"), 486) << "amy's chat filled the slot";
    QPointer<NSMS> also = NSMS::Find("r3");
    also->Window()->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return also.isNull(); }, 2000));
    EXPECT_EQ(admit("s1", "127.0.9.3"), 200);
    NSMS::SetKnownUser({});
}

}  // namespace
