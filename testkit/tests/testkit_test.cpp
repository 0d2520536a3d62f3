/*
 * Tests the testkit's process, sandbox and network helpers. Several tests re-run this same binary
 * through /proc/self/exe, with a gtest filter that picks one DISABLED_ case. That child reports
 * back through a file named in an environment variable (PIDS_FILE or OUT), and the parent reads
 * the file once the child has exited. The sandbox tests check that HOME, the XDG folders and the
 * temp folder lie inside a per-program telvaro-home- folder. They also check that a child given an
 * empty TELVARO_TEST_SANDBOX gets a folder of its own, which must be gone after it ends.
 */
#include "telvaro/testkit/testkit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace telvaro::testkit;

namespace {

// Run by the test below in a process of its own: starts a server with a child of its own, says
// their process ids, then dies as a crashed or timed-out test does, without stopping them.
TEST(TestProcess, DISABLED_DiesLeavingAServer) {
    // PIDS_FILE is set by AServerEndsWithTheTestProgramThatStartedIt, the only runner of this
    // case.
    const fs::path pids = std::getenv("PIDS_FILE");
    // The shell writes its own pid ($$) and the background sleep's pid ($!) to the .tmp file, then
    // waits on the sleep, so both stay alive.
    Process server({"sh", "-c", "sleep 300 & echo $$ $! > '" + pids.string() + ".tmp'; wait"});
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(pids.string() + ".tmp").empty(); }, 5000ms));
    // The rename makes "pids" appear only after both ids are written.
    fs::rename(pids.string() + ".tmp", pids);
    ::kill(::getpid(), SIGKILL);
}

}  // namespace

// RunCommand gives the exit code, or -1 when the timeout runs out; stop reports a SIGTERM death as
// 128 + 15, the shell convention.
TEST(TestProcess, ReportsExitStatusAndStopsWhatOutlivesItsWelcome) {
    TempDir dir;
    EXPECT_EQ(RunCommand({"sh", "-c", "echo hello; exit 3"}, 5000ms, dir / "log"), 3);
    EXPECT_EQ(ReadFile(dir / "log"), "hello\n");
    EXPECT_EQ(RunCommand({"sleep", "30"}, 100ms), -1);

    // The shell waits on a background sleep, so stop has to end a process that still has a child.
    Process p({"sh", "-c", "sleep 30 & wait"});
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.stop(), 128 + 15);
    EXPECT_FALSE(p.running());
}

// The child dies by SIGKILL, so none of its destructors or exit handlers run; the shell and its
// sleep must still disappear within 10 seconds.
TEST(TestProcess, AServerEndsWithTheTestProgramThatStartedIt) {
    TempDir dir;
    Process::Options o;
    o.env = {{"PIDS_FILE", (dir / "pids").string()}};
    Process test({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                  "--gtest_filter=TestProcess.DISABLED_DiesLeavingAServer"},
                 o);
    // 128 + 9 is how a death by SIGKILL is reported.
    EXPECT_EQ(test.wait(30000ms), 128 + SIGKILL);
    pid_t shell = 0, sleeper = 0;
    std::ifstream(dir / "pids") >> shell >> sleeper;
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    // kill(pid, 0) fails once no process has that pid.
    EXPECT_TRUE(WaitFor([&] { return ::kill(shell, 0) != 0 && ::kill(sleeper, 0) != 0; }, 10000ms))
        << "the server and its child outlive the test program";
}

TEST(TestHome, TheProgramsFoldersAreItsOwn) {
    const fs::path home = std::getenv("HOME");
    EXPECT_EQ(home.filename().string().rfind("telvaro-home-", 0), 0u) << home;
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                            "XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(var);
        ASSERT_NE(value, nullptr) << var;
        // A path inside home has a relative form that does not start with "..", e.g. home/.config
        // gives ".config".
        EXPECT_EQ(fs::path(value).lexically_relative(home).string().rfind("..", 0),
                  std::string::npos)
            << var << "=" << value;
    }
    EXPECT_EQ(fs::temp_directory_path(), home / "tmp");
    EXPECT_EQ(std::getenv("DISPLAY"), nullptr) << "the desktop's screen";

    // A program the test starts shares the folder; the folder goes when the test program ends.
    TempDir dir;
    Process::Options o;
    o.env = {{"OUT", (dir / "out").string()}};
    // Without TELVARO_TEST_SANDBOX in its env, the child reports this program's HOME.
    Process child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                   "--gtest_filter=TestHome.DISABLED_SaysItsHome"},
                  o);
    ASSERT_EQ(child.wait(30000ms), 0);
    EXPECT_EQ(ReadFile(dir / "out"), home.string());

    Process::Options fresh;
    // An empty TELVARO_TEST_SANDBOX gives the child a home of its own; by the time its exit is
    // seen, that folder must be gone.
    fresh.env = {{"OUT", (dir / "out").string()}, {"TELVARO_TEST_SANDBOX", ""}};
    Process own({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                 "--gtest_filter=TestHome.DISABLED_SaysItsHome"},
                fresh);
    ASSERT_EQ(own.wait(30000ms), 0);
    const std::string other = ReadFile(dir / "out");
    EXPECT_NE(other, home.string());
    EXPECT_FALSE(other.empty());
    EXPECT_FALSE(fs::exists(other)) << "left behind: " << other;
}

// Run only as a child: writes HOME to the file named by OUT.
TEST(TestHome, DISABLED_SaysItsHome) {
    std::ofstream(std::getenv("OUT")) << std::getenv("HOME");
}

// execlp replaces this process with sh, which writes HOME to OUT; control never returns to gtest.
TEST(TestHome, DISABLED_ReplacesItself) {
    ::execlp("sh", "sh", "-c", "printf %s \"$HOME\" > \"$OUT\"", static_cast<char*>(nullptr));
}

// Such a program never runs its exit handlers: the folder goes once the program it became ends.
TEST(TestHome, AProgramThatReplacesItselfLeavesNoFolder) {
    TempDir dir;
    Process::Options o;
    o.env = {{"OUT", (dir / "out").string()}, {"TELVARO_TEST_SANDBOX", ""}};
    Process p({"/proc/self/exe", "--gtest_also_run_disabled_tests",
               "--gtest_filter=TestHome.DISABLED_ReplacesItself"},
              o);
    ASSERT_EQ(p.wait(30000ms), 0);
    const fs::path home = ReadFile(dir / "out");
    ASSERT_EQ(home.filename().string().rfind("telvaro-home-", 0), 0u) << home;
    // Removal can trail the exit status, so this polls for up to 10 seconds.
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(home); }, 10000ms)) << "left behind: " << home;
}

TEST(TestProcess, MissingProgramIs127) {
    // 127 is the shell convention for a command that cannot be run.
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
    // An RTP pair is an even port plus the odd port above it, and both must be unbound.
    int rtp = FreeRtpPortPair();
    EXPECT_EQ(rtp % 2, 0);
    EXPECT_FALSE(UdpPortBound(rtp) || UdpPortBound(rtp + 1));
    // Clear of the program's default RTP port and of ports the kernel hands out by itself.
    for (int p : {u, t, rtp}) {
        EXPECT_GE(p, 20000);
        EXPECT_LT(p, 32768);
    }
}
