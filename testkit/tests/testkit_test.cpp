#include "telvaro/testkit/testkit.h"

#include <gtest/gtest.h>

using namespace telvaro::testkit;

TEST(TestProcess, ReportsExitStatusAndStopsWhatOutlivesItsWelcome) {
    TempDir dir;
    EXPECT_EQ(RunCommand({"sh", "-c", "echo hello; exit 3"}, 5000ms, dir / "log"), 3);
    EXPECT_EQ(ReadFile(dir / "log"), "hello\n");
    EXPECT_EQ(RunCommand({"sleep", "30"}, 100ms), -1);

    Process p({"sh", "-c", "sleep 30 & wait"});
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.stop(), 128 + 15);
    EXPECT_FALSE(p.running());
}

TEST(TestProcess, MissingProgramIs127) {
    EXPECT_EQ(RunCommand({"/nonexistent/program"}, 5000ms), 127);
    EXPECT_FALSE(HaveProgram("no-such-program-here"));
    EXPECT_TRUE(HaveProgram("sh"));
}

TEST(TestNet, FreePortsAreBindable) {
    int u = FreeUdpPort();
    int t = FreeTcpPort();
    EXPECT_GT(u, 1024);
    EXPECT_GT(t, 1024);
    EXPECT_FALSE(UdpPortBound(u));
    EXPECT_FALSE(TcpPortListening(t));
    int rtp = FreeRtpPortPair();
    EXPECT_EQ(rtp % 2, 0);
    EXPECT_FALSE(UdpPortBound(rtp) || UdpPortBound(rtp + 1));
    // Clear of the program's default RTP port and of ports the kernel hands out by itself.
    for (int p : {u, t, rtp}) {
        EXPECT_GE(p, 20000);
        EXPECT_LT(p, 32768);
    }
}
