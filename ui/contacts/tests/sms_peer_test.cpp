// Chat windows on the running engine, wired as the program wires them, with kamailio as registrar
// and proxy, and sipp and baresip as the other side.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>

#include <memory>
#include <string>

#include "chat.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/platform/user_info.h"
#include "telvaro/testkit/qt_events.h"
#include "telvaro/testkit/testkit_sip.h"
#include "telvaro/ui/contacts/NSMS.h"

namespace tk = telvaro::testkit;
using telvaro::engine::Engine;
using telvaro::engine::Session;
using telvaro::strings::Localized;
using namespace std::chrono_literals;

namespace {

bool Spin(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    return tk::PumpUntil(done, timeout);
}

// Waits for sipp to end while the main thread keeps taking the engine's events.
int Finish(tk::Sipp& sipp, std::chrono::milliseconds timeout = 15s) {
    int status = -1;
    Spin([&] { return (status = sipp.wait(1ms)) != -1; }, timeout);
    return status;
}

std::string Scenario(const std::string& name) {
    return std::string(TELVARO_SOURCE_DIR) + "/ui/contacts/tests/sip/" + name;
}

// The transcript's characters as they are (toPlainText would turn a no-break space into a space).
std::string Shown(const NSMS* chat) {
    QString text = chat->Transcript()->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, u'\n');
    return text.toStdString();
}

const QString kGreeting = QString::fromUtf8("Grüße aus Köln — 你好 <b>x</b>");

class ChatOnTheEngine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { proxy_ = new tk::Kamailio(tk::FreeUdpPort()); }
    static void TearDownTestSuite() {
        delete proxy_;
        proxy_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(proxy_->ready()) << proxy_->log();
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
        telvaro::app::ConnectChats(session_);
        engine_ = std::make_unique<Engine>(session_);
        engine_->Start("", 0, 0);
        ASSERT_TRUE(engine_->Running());
    }
    void TearDown() override {
        NSMS::EndOfPhone();
        engine_.reset();
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
    }

    static std::string Proxy() { return "127.0.0.1:" + std::to_string(proxy_->port()); }
    void RegisterAlice() {
        ASSERT_GE(engine_->Register({"alice", "secret", Proxy()}), 0);
        ASSERT_TRUE(Spin([&] { return engine_->RegisteredCount() == 1; })) << proxy_->log();
    }
    // Binds `user` at the proxy to a peer listening on `port`.
    static void RegisterPeer(const std::string& user, int port) {
        tk::Sipp reg(
            tk::SipFixture("register_peer.xml").string(), Proxy(),
            {"-s", user, "-au", user, "-ap", "secret", "-key", "peer_port", std::to_string(port)});
        ASSERT_EQ(reg.wait(10000ms), 0) << reg.log() << reg.messages();
    }
    // Types `text` into the window of `user` and presses Return.
    static void Type(const QString& user, const QString& text) {
        NSMS* chat = NSMS::Find(user);
        ASSERT_NE(chat, nullptr);
        // One key per character, as a keyboard layout delivers them (keyClicks knows ASCII only).
        for (char32_t c : text.toUcs4()) {
            const QString one = QString::fromUcs4(&c, 1);
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, one);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, one);
            QApplication::sendEvent(chat->Input(), &press);
            QApplication::sendEvent(chat->Input(), &release);
        }
        QTest::keyClick(chat->Input(), Qt::Key_Return);
    }
    static QString Me() { return QString::fromStdString(telvaro::userinfo::FullUserName()); }

    static tk::Kamailio* proxy_;
    Session session_;
    std::unique_ptr<Engine> engine_;
};

tk::Kamailio* ChatOnTheEngine::proxy_ = nullptr;

TEST_F(ChatOnTheEngine, TextAndComposingFromSippAndAReplyInTheSameBytes) {
    // Without an account nothing goes out, and the typed text stays to be sent again.
    NSMS::OpenMessageForUser("bob");
    Type("bob", "first try");
    EXPECT_EQ(NSMS::Find("bob")->StatusField()->text(), Localized("SMSError").arg("bob"));
    EXPECT_EQ(NSMS::Find("bob")->Input()->toPlainText(), "first try");
    EXPECT_EQ(NSMS::Find("bob")->Transcript()->toPlainText(), "");
    NSMS::Find("bob")->Input()->clear();
    NSMS::EndOfPhone();

    RegisterAlice();
    // What bob's window shows after each event the window was told of.
    QStringList statuses;
    QObject::connect(&session_, &Session::eventReceived, [&] {
        if (NSMS* chat = NSMS::Find("bob")) statuses << chat->StatusField()->text();
    });
    tk::Sipp sender(Scenario("chat_uac.xml"), Proxy(), {"-s", "alice"});
    ASSERT_EQ(Finish(sender), 0) << sender.log() << sender.messages();
    ASSERT_TRUE(Spin([&] { return statuses.size() == 3; })) << statuses.join('|').toStdString();
    NSMS* bob = NSMS::Find("bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(NSMS::Count(), 1);
    // sipp ends its body with CRLF: the line feed stays, the carriage return goes.
    const QString shown = "bob:" + kGreeting + "\n\n";
    EXPECT_EQ(Shown(bob), shown.toStdString());
    EXPECT_EQ(statuses, QStringList({Localized("SMSSent").arg("bob"),
                                     Localized("SMSActive").arg("bob"), ""}));

    // The reply reaches whoever is bob at the proxy, as text/plain in the bytes typed.
    tk::Sipp receiver(tk::SipFixture("message_uas.xml"), "", {}, 20);
    RegisterPeer("bob", receiver.port());
    const QString reply = QString::fromUtf8("Danke schön, ça va\xc2\xa0très bien ✓");
    Type("bob", reply);
    EXPECT_EQ(bob->Input()->toPlainText(), "");
    EXPECT_EQ(Shown(bob), (shown + Me() + ":" + reply + "\n").toStdString());
    ASSERT_EQ(Finish(receiver), 0) << receiver.log();
    const std::string seen = receiver.messages();
    EXPECT_NE(seen.find("Content-Type: text/plain"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\n\r\n" + reply.toStdString()), std::string::npos) << seen;
    // Answered 200: nothing reads as failed.
    Spin([] { return false; }, 300ms);
    EXPECT_EQ(bob->StatusField()->text(), "");
}

TEST_F(ChatOnTheEngine, AMessageThePeerRefusesReadsAsFailed) {
    RegisterAlice();
    tk::Sipp refuser(Scenario("message_404.xml"), "", {}, 20);
    RegisterPeer("carol", refuser.port());
    NSMS::OpenMessageForUser("carol");
    Type("carol", "are you there?");
    NSMS* carol = NSMS::Find("carol");
    EXPECT_EQ(carol->StatusField()->text(), "");
    ASSERT_TRUE(Spin([&] {
        return carol->StatusField()->text() == Localized("SMSError").arg("carol");
    })) << refuser.messages();
    EXPECT_EQ(Finish(refuser), 0) << refuser.log();
}

TEST_F(ChatOnTheEngine, OneExchangeEachWayWithBaresip) {
    RegisterAlice();
    const int port = tk::FreeUdpPort();
    RegisterPeer("dave", port);
    tk::Baresip dave(port, "dave", {"/message hello from baresip"}, 20,
                     {"\"Alice\" <sip:alice@" + Proxy() + ">"});
    ASSERT_TRUE(dave.ready()) << dave.log();
    ASSERT_TRUE(Spin([] { return NSMS::Find("dave") != nullptr; })) << dave.log();
    NSMS* chat = NSMS::Find("dave");
    EXPECT_EQ(Shown(chat), "dave:hello from baresip\n");
    Type("dave", QString::fromUtf8("hej då"));
    EXPECT_EQ(chat->Input()->toPlainText(), "");
    ASSERT_TRUE(Spin([&] { return dave.log().find("hej då") != std::string::npos; })) << dave.log();
    EXPECT_EQ(chat->StatusField()->text(), Localized("SMSSent").arg("dave"));
}

}  // namespace
