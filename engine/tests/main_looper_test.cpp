// The SIP event thread's hand-off to the main thread, its renewal requests and its shutdown.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "sipua/testing.h"
#include "telvaro/engine/phone.h"
#include "telvaro/testkit/testkit.h"

namespace {

using namespace std::chrono;

class Receiver : public NMainLooperDelegate {
  public:
    explicit Receiver(bool renew) : renew_(renew) {}
    void MLHandler(const QByteArray&) override { ++events; }
    void ManualRefresh(QByteArray& data) override {
        ++refreshes;
        on_main_thread = on_main_thread && QThread::currentThread() == thread();
        if (renew_) {
            const int one = 1;
            data.append(reinterpret_cast<const char*>(&one), sizeof one);
        }
    }
    std::atomic<int> events{0};
    std::atomic<int> refreshes{0};
    bool on_main_thread = true;

  private:
    bool renew_;
};

void RunEventLoop(milliseconds how_long) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < how_long.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

class MainLooper : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // No sound server: the engine has to run without one.
        setenv("PULSE_SERVER", "unix:/nonexistent/telvaro-test-pulse", 1);
    }
    void SetUp() override { engine_config.identity = "identity"; }
};

TEST_F(MainLooper, WithoutIdentityNothingStarts) {
    engine_config.identity.clear();
    Receiver r(true);
    auto looper = std::make_unique<NMainLooper>(&r, "");
    EXPECT_FALSE(looper->Running());
    RunEventLoop(300ms);
    looper.reset();
    EXPECT_EQ(r.refreshes, 0);
}

// An OPTIONS request to the stack: an event for the looper to hand on.
void SendOptions() {
    const int port = sipua::ListenPort();
    ASSERT_GT(port, 0);
    const std::string text =
        "OPTIONS sip:t@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK" +
        std::to_string(port) + std::to_string(std::rand()) +
        "\r\nFrom: <sip:p@127.0.0.1>;tag=1\r\nTo: <sip:t@127.0.0.1>\r\nCall-ID: " +
        std::to_string(std::rand()) +
        "@t\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
    close(fd);
}

// Asked with the first event; a renewal that ran is not asked again soon, one that could not run
// is asked again with the next event. Idle, the thread asks nothing.
TEST_F(MainLooper, RenewalIsAskedOnTheMainThreadUntilItRan) {
    for (bool renew : {true, false}) {
        SCOPED_TRACE(renew ? "renewed" : "not renewed");
        Receiver r(renew);
        auto looper = std::make_unique<NMainLooper>(&r, "");
        RunEventLoop(1000ms);
        EXPECT_EQ(r.refreshes, 0);
        for (int n = 1; n <= 2; ++n) {
            SendOptions();
            EXPECT_TRUE(telvaro::testkit::WaitFor(
                [&] {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                    return r.events >= n;
                },
                5000ms));
        }
        RunEventLoop(300ms);
        looper.reset();
        EXPECT_TRUE(r.on_main_thread);
        EXPECT_EQ(r.refreshes, renew ? 1 : 2);
    }
}

TEST_F(MainLooper, StoppingGivesUpAHandOffTheMainThreadNeverRan) {
    Receiver r(false);
    auto looper = std::make_unique<NMainLooper>(&r, "");
    // The thread hands the event on and waits for a main thread that is busy here.
    const auto deadline = steady_clock::now() + 5s;
    while (!looper->Running() && steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    SendOptions();
    std::this_thread::sleep_for(500ms);
    const auto start = steady_clock::now();
    looper.reset();
    // Bounded by one pass of the loop; the old hand-off waited here for ever.
    EXPECT_LT(steady_clock::now() - start, 3s);
    // The abandoned request must not run later against a stopped engine.
    RunEventLoop(100ms);
    EXPECT_EQ(r.refreshes, 0);
    EXPECT_EQ(r.events, 0);
}

TEST_F(MainLooper, EngineOwnerRestartsTheStack) {
    Receiver r(true);
    NPhone phone;
    EXPECT_EQ(engine_config.identity, "identity");
    // Each new stack takes requests and asks for its own renewal.
    for (int n = 1; n <= 2; ++n) {
        ASSERT_TRUE(phone.StartCommunication(&r));
        SendOptions();
        EXPECT_TRUE(telvaro::testkit::WaitFor(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                return r.events >= n;
            },
            5000ms));
    }
    EXPECT_TRUE(phone.MainLooper()->Running());
    EXPECT_EQ(r.refreshes, 2);
    // Without a sound server the engine still starts and stops sound.
    phone.StartSound();
    phone.StopSound();
}

}  // namespace
