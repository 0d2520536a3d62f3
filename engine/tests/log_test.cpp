// Failures the user can do nothing about leave one clear line in the log, and never anything on
// standard output, which belongs to the driver's protocol.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <eXosip2/eXosip.h>

#include "sipua/testing.h"
#include "telvaro/engine/audio/sound_device.h"
#include "telvaro/nat/stun.h"
#include "telvaro/platform/log.h"
#include "telvaro/testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using telvaro::log::Category;
using telvaro::log::Level;

// The lines a user would see (Info and above) of one category.
std::vector<std::string> Shown(const telvaro::log::Capture& capture, Category c) {
    std::vector<std::string> lines;
    for (const auto& r : capture.Records()) {
        // Records below Info are skipped, so extra Debug lines about the same failure do not upset
        // the ElementsAre checks below.
        if (r.category == c && r.level >= Level::Info) lines.push_back(r.text);
    }
    return lines;
}

class LogTest : public ::testing::Test {
  protected:
    // Standard output is captured before each test body runs, and TearDown fails the test if
    // anything at all was written to it.
    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override { EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); }
    telvaro::log::Capture capture_;
};

TEST_F(LogTest, BadDatagram) {
    ASSERT_EQ(eXosip_init(), 0);
    // Port 0 lets the stack choose a free UDP port; sipua::ListenPort() reads that port back
    // below.
    ASSERT_EQ(eXosip_listen_addr(IPPROTO_UDP, "127.0.0.1", 0, AF_INET, 0), 0);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(sipua::ListenPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The length passed drops the terminating NUL, so the datagram holds only the text.
    const char junk[] = "HELLO there\r\nnot: sip\r\n\r\n";
    ASSERT_GT(sendto(s, junk, sizeof junk - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Keep-alives are not bad datagrams.
    ASSERT_GT(sendto(s, "\r\n\r\n", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(s);
    // Polls up to 200 times every 10 ms (about 2 s) and stops as soon as one Sip line is shown.
    for (int i = 0; i < 200 && Shown(capture_, Category::Sip).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    // The extra wait gives the keep-alive, sent second, time to be handled, so a line wrongly
    // logged for it would appear as a second element.
    std::this_thread::sleep_for(100ms);
    eXosip_quit();
    EXPECT_THAT(Shown(capture_, Category::Sip),
                testing::ElementsAre(testing::AllOf(testing::HasSubstr("127.0.0.1:"),
                                                    testing::HasSubstr("not a SIP message"))));
}

TEST_F(LogTest, FailedSoundServer) {
    telvaro::testkit::TempDir dir{"telvaro-log"};
    // The server address points into an empty temporary directory, so no connection can succeed;
    // the runtime path keeps the client inside that directory too.
    setenv("PULSE_SERVER", ("unix:" + (dir / "nobody").string()).c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", dir.path().c_str(), 1);
    {
        // The block scope destroys the device before the check, so anything logged on teardown
        // also counts toward the single allowed line.
        SoundDevice dev;
        dev.CreateDefaultAU();
        dev.SetupParameters();
        dev.TestDefaultAU();
        dev.CloseDefaultAU();
    }
    EXPECT_THAT(Shown(capture_, Category::Audio),
                testing::ElementsAre(testing::StartsWith("SetupAudioDevices, line: 1, err:")));
}

TEST_F(LogTest, FailedStunServer) {
    // A port where nothing answers.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 and reading the port back gives a bound socket that never reads, so the
    // request gets no reply and, unlike a closed port, no ICMP unreachable.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    stun_address_table_clear();
    stun_discover_public_addresses(server.c_str());
    // The socket is closed only after discovery returns, so the port stays silent rather than
    // unreachable during the request.
    close(s);
    EXPECT_THAT(Shown(capture_, Category::Nat),
                testing::ElementsAre(testing::AllOf(testing::HasSubstr(server),
                                                    testing::HasSubstr("did not answer"))));
}

}  // namespace
