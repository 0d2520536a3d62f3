// The cases of a test program share one kamailio; each runs telvaro-engine registered there.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvaro/testkit/engine_driver.h"
#include "telvaro/testkit/testkit_sip.h"

namespace telvaro::testkit {

// A sipp scenario of the engine's tests.
inline fs::path Scenario(const std::string& name) {
    return fs::path(TELVARO_SOURCE_DIR) / "engine/tests/sip" / name;
}

// How often `what` stands in `text`.
inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class EngineAtProxy : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { proxy_ = new Kamailio(FreeUdpPort()); }
    static void TearDownTestSuite() {
        delete proxy_;
        proxy_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(proxy_->ready()) << proxy_->log(); }

    static std::string Proxy() { return "127.0.0.1:" + std::to_string(proxy_->port()); }
    // A user name of its own per test, so that a stale binding of another test never answers.
    static std::string User() {
        return std::string("u") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // An engine registered as User(), with `extra` arguments.
    std::unique_ptr<EngineDriver> Start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--account", User() + ":secret@" + Proxy()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto d = std::make_unique<EngineDriver>(args);
        EXPECT_TRUE(d->Expect("registered 0")) << Describe(*d) << proxy_->log();
        return d;
    }
    // Binds `user` at the proxy to a peer listening on `port`.
    static void RegisterPeer(const std::string& user, int port) {
        Sipp reg(
            testkit::SipFixture("register_peer.xml"), Proxy(),
            {"-s", user, "-au", user, "-ap", "secret", "-key", "peer_port", std::to_string(port)});
        ASSERT_EQ(reg.wait(10000ms), 0) << reg.log() << reg.messages();
    }

    static inline Kamailio* proxy_ = nullptr;
};

}  // namespace telvaro::testkit
