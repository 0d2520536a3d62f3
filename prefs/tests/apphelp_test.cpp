/*
 * Tests several NAppHelp and netif helpers: typed preference getters, parsing of the default
 * route, address lookup, temp files, version text, and the data root found for staged and
 * installed programs. The address test forks a child that unshares its network namespace, so it
 * can change routes without touching the host. Exit code 77 marks missing permission and becomes a
 * skip. The system-path test runs the separate apphelp_probe binary and reads the path it prints,
 * because that path depends on where the executable lies.
 */
#include "telvaro/prefs/NAppHelp.h"

#include "telvaro/platform/netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QDateTime>

#include <cmath>
#include <limits>

#include "telvaro/testkit/testkit.h"

namespace fs = std::filesystem;
namespace tk = telvaro::testkit;
using namespace std::chrono_literals;

namespace {

// A getter returns the stored value only when its type converts as the test expects; otherwise it
// returns the default passed in.
TEST(AppHelpGetters, TypedReadsFallBackOnWrongTypes) {
    const QVariantMap prefs = {
        {"text", "abc"},
        {"num", 42},
        {"big", qlonglong(1) << 40},
        {"frac", -7.9},
        {"huge", 1e20},
        {"nan", std::numeric_limits<double>::quiet_NaN()},
        {"flag", true},
        {"zero", 0},
        {"list", QVariantList{1}},
        {"date", QDateTime::currentDateTimeUtc()},
    };
    struct IntCase {
        const char* key;
        int want;
    } ints[] = {{"num", 42}, {"frac", -7}, {"flag", 1}, {"zero", 0},  {"text", -1},
                {"big", -1}, {"huge", -1}, {"nan", -1}, {"list", -1}, {"absent", -1}};
    for (const IntCase& c : ints)
        EXPECT_EQ(NAppHelp::GetIntFromPrefsOrSetDef(prefs, c.key, -1), c.want) << c.key;

    struct StringCase {
        const char* key;
        const char* want;
    } strings[] = {{"text", "abc"}, {"num", "def"}, {"date", "def"}, {"absent", "def"}};
    for (const StringCase& c : strings)
        EXPECT_EQ(NAppHelp::GetStringFromPrefsOrSetDef(prefs, c.key, "def"), c.want) << c.key;
    // A null default must come back null, not merely empty.
    EXPECT_TRUE(NAppHelp::GetStringFromPrefsOrSetDef(prefs, "num", QString()).isNull());

    struct BoolCase {
        const char* key;
        bool def, want;
    } bools[] = {{"flag", false, true}, {"num", false, true},    {"zero", true, false},
                 {"big", false, true},  {"frac", false, true},   {"nan", true, true},
                 {"text", true, true},  {"absent", false, false}};
    for (const BoolCase& c : bools)
        EXPECT_EQ(NAppHelp::GetBoolFromPrefsOrSetDef(prefs, c.key, c.def), c.want) << c.key;
}

TEST(AppHelpAddress, DefaultRouteInterface) {
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* name;
        std::string rows;
        const char* want;
    } cases[] = {
        {"one default",
         "wlp2s0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "wlp2s0\t0002A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n",
         "wlp2s0"},
        {"lowest metric wins",
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "enp0s31f6\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "enp0s31f6"},
        {"route down", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
        {"no default", "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
        {"malformed", "eth0\t00000000\nbroken line\n\t\t\n", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(telvaro::netif::DefaultRouteInterface(header + c.rows), c.want) << c.name;
}

// Runs `body` in a child process with a network namespace of its own; its exit status.
int InOwnNetwork(const std::function<int()>& body) {
    // The fork comes first, so unshare changes only the child's network and the parent's is
    // untouched.
    pid_t pid = ::fork();
    if (pid == 0) {
        // 77 is the code the caller turns into a skip, so a body must not return 77 for any other
        // reason.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        ::_exit(body());
    }
    int st = 0;
    // Polls with WNOHANG for up to 30 seconds. A hung child is killed and then reaped so it does
    // not linger, and -1 reports the timeout.
    if (!tk::WaitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 30000ms)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        return -1;
    }
    // A child ended by a signal also gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(AppHelpAddress, AddressOfTheDefaultRouteInterface) {
    // Each failing step returns its own code from 10 upward, so the rc in the failure message
    // names the step that broke.
    int rc = InOwnNetwork([] {
        in_addr addr{};
        // Preset so the test can check that a failed lookup leaves addr unchanged.
        addr.s_addr = 0x01020304;
        // Only loopback, no default route: no address, and the old value stays.
        if (tk::RunCommand({"ip", "link", "set", "lo", "up"}) != 0) return 10;
        if (NAppHelp::GetMyIPAddress(&addr)) return 11;
        if (addr.s_addr != 0x01020304) return 12;
        if (tk::RunCommand({"ip", "addr", "add", "127.0.0.9/8", "dev", "lo"}) != 0) return 13;
        if (tk::RunCommand({"ip", "route", "add", "default", "dev", "lo"}) != 0) return 14;
        if (!NAppHelp::GetMyIPAddress(&addr)) return 15;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr, text, sizeof text);
        // Either loopback address is accepted, because the test does not fix which address on lo
        // the lookup picks.
        return std::string(text) == "127.0.0.1" || std::string(text) == "127.0.0.9" ? 0 : 16;
    });
    if (rc == 77) GTEST_SKIP() << "no permission for a network namespace";
    EXPECT_EQ(rc, 0);
}

TEST(AppHelpFiles, TempFilesAreNewPrivateAndNamed) {
    tk::TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    fs::path a, b;
    ASSERT_TRUE(NAppHelp::MakeTempFileRef(&a));
    ASSERT_TRUE(NAppHelp::MakeTempFileRef(&b));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_NE(a, b);
    for (const fs::path& f : {a, b}) {
        EXPECT_EQ(f.parent_path(), home / "Telvaro");
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(f.filename().string().rfind("TL_TEMP", 0), 0u) << f;
        EXPECT_EQ(fs::file_size(f), 0u);
        // Masking with perms::all ignores the setuid, setgid and sticky bits; only owner read and
        // write may remain.
        EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // GetItemID is nonzero and distinct for existing files and 0 for a path that does not exist.
    EXPECT_NE(NAppHelp::GetItemID(a), 0u);
    EXPECT_NE(NAppHelp::GetItemID(a), NAppHelp::GetItemID(b));
    EXPECT_EQ(NAppHelp::GetItemID(home / "missing"), 0u);
    EXPECT_TRUE(NAppHelp::IsFolder(home.path()));
    EXPECT_FALSE(NAppHelp::IsFolder(a));
}

TEST(AppHelpFiles, VersionText) {
    // "1.2.3456" is cut to "1.2.34" while "1.2" passes through, and the program's own version must
    // fit in six characters.
    EXPECT_EQ(telvaro::prefs::JustVersion("1.2.3456"), "1.2.34");
    EXPECT_EQ(telvaro::prefs::JustVersion("1.2"), "1.2");
    EXPECT_FALSE(NAppHelp::GetJustVersion().isEmpty());
    EXPECT_LE(NAppHelp::GetJustVersion().size(), 6);
}

// The data root of a program in the build tree and of one installed under a prefix: joins such
// as "Contents/RingTone" must land in the bundle mirror.
TEST(AppHelpFiles, SystemPathOfStagedAndInstalledPrograms) {
    const fs::path probe = fs::path(TELVARO_BINARY_DIR) / "bin" / "apphelp_probe";
    tk::TempDir dir;
    auto run = [&](const fs::path& program) {
        // Each output file is named after the program's grandparent directory, so the staged run
        // and the prefix run write different files: ".../prefix/bin/apphelp_probe" writes
        // "prefix.txt".
        const fs::path out =
            dir / (program.parent_path().parent_path().filename().string() + ".txt");
        tk::Process::Options o;
        o.logFile = out;
        // TELVARO_DATA_DIR is set empty for the child, so the printed path is the one derived from
        // where the program lies, as the expected values show.
        o.env = {{"TELVARO_DATA_DIR", ""}};
        tk::Process p({program.string()}, o);
        EXPECT_EQ(p.wait(30000ms), 0);
        std::string text = tk::ReadFile(out);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return fs::path(text);
    };
    fs::path staged = run(probe);
    EXPECT_EQ(staged, fs::path(TELVARO_BINARY_DIR) / "share" / "telvaro");
    EXPECT_TRUE(fs::is_directory(staged / "Contents/RingTone"));

    const fs::path prefix = dir / "prefix";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/telvaro/Contents/RingTone");
    // A copy of the probe in a fake prefix, with share/telvaro/Contents/RingTone beside bin, must
    // resolve to that prefix's share/telvaro.
    fs::copy_file(probe, prefix / "bin/apphelp_probe");
    EXPECT_EQ(run(prefix / "bin/apphelp_probe"), prefix / "share/telvaro");
}

}  // namespace
