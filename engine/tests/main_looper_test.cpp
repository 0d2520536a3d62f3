// The SIP event thread's hand-off to the main thread, its renewal requests and its shutdown.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "telvaro/engine/phone.h"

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
        static int argc = 1;
        static char name[] = "main_looper_test";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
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

TEST_F(MainLooper, RenewalIsAskedOnTheMainThreadUntilItRan) {
    for (bool renew : {true, false}) {
        Receiver r(renew);
        auto looper = std::make_unique<NMainLooper>(&r, "");
        RunEventLoop(2800ms);  // a little over two idle passes
        looper.reset();
        EXPECT_TRUE(r.on_main_thread);
        if (renew)
            EXPECT_EQ(r.refreshes, 1);
        else
            EXPECT_GE(r.refreshes, 2);
    }
}

TEST_F(MainLooper, StoppingGivesUpAHandOffTheMainThreadNeverRan) {
    Receiver r(false);
    auto looper = std::make_unique<NMainLooper>(&r, "");
    // The thread asks for the renewal at once and waits for a main thread that is busy here.
    const auto deadline = steady_clock::now() + 5s;
    while (!looper->Running() && steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Past the first wait for stack events (1 s), the thread sits in the hand-off.
    std::this_thread::sleep_for(1500ms);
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
    ASSERT_TRUE(phone.StartCommunication(&r));
    RunEventLoop(1500ms);
    ASSERT_TRUE(phone.StartCommunication(&r));
    RunEventLoop(1500ms);
    EXPECT_TRUE(phone.MainLooper()->Running());
    EXPECT_EQ(r.refreshes, 2);
    // Without a sound server the engine still starts and stops sound.
    phone.StartSound();
    phone.StopSound();
}

}  // namespace
