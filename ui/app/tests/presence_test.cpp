// The address book's presence as the program joins it to the engine: kamailio relays the
// subscriptions to sipp notifiers on loopback.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>

#include "presence_glue.h"
#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/testkit/qt_events.h"
#include "telvaro/testkit/testkit_sip.h"

namespace tk = telvaro::testkit;
using namespace std::chrono_literals;
using telvaro::contacts::NABRowPtr;
using telvaro::contacts::NAddrBook;

namespace {

// Pumps the Qt event loop until `done` holds, for at most 15 s by default.
bool Spin(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    return tk::PumpUntil(done, timeout);
}

class Presence : public ::testing::Test {
  protected:
    // The owner is created before the engine starts, and its clock reads now_. This lets the test
    // move time by hand.
    void SetUp() override {
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
        ASSERT_TRUE(kamailio_.ready()) << kamailio_.log();
        book_ = std::make_unique<NAddrBook>(dir_ / "AddrBook");
        engine_ = std::make_unique<telvaro::engine::Engine>(session_);
        owner_ = std::make_unique<telvaro::app::PresenceOwner>(session_, *engine_, *book_);
        owner_->SetClock([this] { return now_; });
        engine_->Start("", 0, 0);
        // The watcher account must register before any subscription can go out.
        ASSERT_GE(engine_->Register({"watcher", "secret", Server()}), 0);
        ASSERT_TRUE(Spin([&] { return engine_->RegisteredCount() == 1; })) << kamailio_.log();
    }
    // The owner goes before the engine it was built on.
    void TearDown() override {
        owner_.reset();
        engine_.reset();
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
    }
    std::string Server() const { return "127.0.0.1:" + std::to_string(kamailio_.port()); }
    // The peer's registration carries `port` as peer_port, so kamailio relays requests for `user`
    // to the sipp listening there. The sipp run must end with status 0 within 10 s.
    void RegisterPeer(const std::string& user, int port) {
        tk::Sipp reg(
            tk::SipFixture("register_peer.xml").string(), Server(),
            {"-s", user, "-au", user, "-ap", "secret", "-key", "peer_port", std::to_string(port)});
        ASSERT_EQ(reg.wait(10s), 0) << reg.log();
    }
    // A linear search of the book by number; null when no row matches.
    NABRowPtr Row(const QString& number) {
        for (const NABRowPtr& r : book_->Nodes())
            if (r->iNumber == number) return r;
        return nullptr;
    }

    tk::TempDir dir_;
    tk::Kamailio kamailio_{tk::FreeUdpPort()};
    telvaro::engine::Session session_;
    std::unique_ptr<NAddrBook> book_;
    std::unique_ptr<telvaro::engine::Engine> engine_;
    std::unique_ptr<telvaro::app::PresenceOwner> owner_;
    // The fake clock's starting time. Only the offsets added to iLastRefreshTime below matter.
    std::int64_t now_ = 1'000'000;
};

TEST_F(Presence, RowsAreSubscribedWhileTheBookIsVisibleAndMarkedByTheirNotifiers) {
    tk::Sipp online(std::string(TELVARO_APP_TEST_SIP_DIR) + "/notifier_behind_proxy.xml", "",
                    {"-s", "4001"}, 30);
    // This notifier answers subscriptions with 404, which should clear iUserExists on its row.
    tk::Sipp missing(tk::SipFixture("subscribe_404.xml"), "", {}, 30);
    RegisterPeer("4001", online.port());
    RegisterPeer("4002", missing.port());
    book_->AddUser("Online", "4001", "");
    book_->AddUser("Missing", "4002", "");
    NABRowPtr on = Row("4001"), gone = Row("4002");
    ASSERT_TRUE(on && gone);

    // Hidden: the pass does not run and says so.
    EXPECT_FALSE(owner_->ManualRefresh());
    QByteArray data;
    // While the book is hidden, the session's refresh leaves `data` empty. Once the window is
    // open, it fills it with exactly one int.
    session_.ManualRefresh(data);
    EXPECT_TRUE(data.isEmpty());

    book_->WindowOpened();
    session_.ManualRefresh(data);
    EXPECT_EQ(data.size(), static_cast<qsizetype>(sizeof(int)));
    ASSERT_TRUE(Spin([&] { return on->iAvailable; })) << online.messages();
    // The subscription id is kept so the next pass can show it was left alone.
    const int sid = on->iSid;
    EXPECT_GE(sid, 0);
    ASSERT_TRUE(Spin([&] { return !gone->iUserExists; })) << missing.messages();
    EXPECT_FALSE(gone->iAvailable);

    // Within half an hour the pass leaves the subscription alone; after it, drops it.
    now_ = on->iLastRefreshTime + 1700;
    EXPECT_TRUE(owner_->ManualRefresh());
    EXPECT_EQ(on->iSid, sid);
    EXPECT_TRUE(on->iAvailable);
    now_ = on->iLastRefreshTime + 1900;
    EXPECT_TRUE(owner_->ManualRefresh());
    EXPECT_EQ(on->iSid, -1);
    EXPECT_FALSE(on->iAvailable);
    // The book window is closed again so it ends the case hidden.
    book_->WindowClosed();
}

}  // namespace
