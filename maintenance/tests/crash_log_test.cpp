// The crash log: reading its last report back, and the handler that writes a report in a process
// that really crashes.
#include "telvaro/maintenance/crash_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "telvaro/testkit/testkit.h"

namespace fs = std::filesystem;
namespace tk = telvaro::testkit;
namespace maint = telvaro::maintenance;
using namespace std::chrono_literals;

namespace {

// A report starts with a line that holds exactly these ten stars.
const std::string kSep = "**********";
// Starts a report's maps section.
const std::string kMarker = "Binary Images Description:\n";

// `n` bytes of log lines that hold neither the separator nor the marker.
std::string Filler(std::size_t n, char c = 'x') {
    // Each filler line is 63 characters plus a newline, 64 bytes in all. resize cuts the last
    // line, so Filler(100) is one full line and 36 characters with no newline.
    std::string s;
    while (s.size() < n) s += std::string(63, c) + "\n";
    s.resize(n);
    return s;
}

// EXPECT_GE lets a missing file go on to ReadLastCrashReport with fd -1 and still marks the test
// as failed.
std::string ReadLast(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    std::string report = maint::ReadLastCrashReport(fd);
    ::close(fd);
    return report;
}

void Write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search restarts one byte after each hit, so overlapping matches count: eleven stars hold
    // the ten-star separator twice.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A report as the handler writes it: its separator line, the signal, a back trace of `trace`
// bytes and a maps section of `maps` bytes.
std::string Report(const std::string& signal, std::size_t trace, std::size_t maps) {
    // Reports begin with a newline before the separator, so ReadLastCrashReport's answer is the
    // report's substr(1).
    return "\n" + kSep + "\n\nSignal:         " + signal + "\n\nBacktrace:\n" + Filler(trace, 't') +
           "\n" + kMarker + Filler(maps, 'm');
}

TEST(ReadLastCrashReport, GivesTheNewestReportWhole) {
    const std::string earlier = Report("SIGBUS (7)", 500, 3000);
    // A back trace so long that the separator line of the newest report lies one window and five
    // bytes before its maps: a search that stopped at window edges found the earlier report and
    // only "*****" of the newest, without its signal line.
    const std::string head = "\n" + kSep + "\n\nSignal:         SIGSEGV (11)\n\nBacktrace:\n";
    // The part before the marker is head, then 10004 minus head's size filler bytes, then a
    // newline: 10005 bytes in all.
    const std::string straddling =
        head + Filler(10000 + 5 - 1 - head.size()) + "\n" + kMarker + Filler(5000, 'm');
    const std::string big = Report("SIGSEGV (11)", 20000, 40000);
    // Stars inside a line are no separator.
    const std::string stars =
        Report("SIGTRAP (5)", 100, 100) + "/tmp/" + kSep + "\n" + kSep + "x\n";
    struct Case {
        const char* name;
        std::string log;
        std::string want;
    } cases[] = {
        {"empty", "", ""},
        {"small", "junk\n" + kSep + "\nHEAD\ntail\n", kSep + "\nHEAD\ntail\n"},
        {"separator first in the file", kSep + "\nX\n", kSep + "\nX\n"},
        {"without separator", "abc\n", "abc\n"},
        {"without separator, long", Filler(25000), Filler(25000)},
        {"one long report", big, big.substr(1)},
        {"the newest of two in one window", earlier + Report("SIGILL (4)", 10, 10),
         Report("SIGILL (4)", 10, 10).substr(1)},
        {"newest separator one window before its maps", earlier + straddling, straddling.substr(1)},
        {"newest separator astride a window edge",
         Filler(3000) + "\n" + kSep + "\n" + Filler(10000 - 6), kSep + "\n" + Filler(10000 - 6)},
        {"stars in a line", earlier + stars, stars.substr(1)},
    };
    tk::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path log = dir / "Telvaro.crash.log";
        Write(log, c.log);
        const std::string got = ReadLast(log);
        EXPECT_EQ(got.size(), c.want.size());
        EXPECT_TRUE(got == c.want) << got.substr(0, 200);
    }
    // A report beyond the largest attachment is cut at its end, never at its head.
    const fs::path log = dir / "huge.log";
    // The maps section alone is kMaxReportBytes long, so the report is larger than the limit, and
    // the expected text keeps its first kMaxReportBytes bytes.
    const std::string huge = Report("SIGSEGV (11)", 100, maint::kMaxReportBytes);
    Write(log, huge);
    EXPECT_TRUE(ReadLast(log) == huge.substr(1, maint::kMaxReportBytes));
}

TEST(TrimCrashLog, KeepsTheNewestReportsUpToTheLimit) {
    const std::string r80 = Report("SIGSEGV (11)", 1000, 80 * 1024);
    std::string five;
    for (int i = 0; i < 5; ++i)
        five += Report("SIGSEGV (1" + std::to_string(i) + ")", 1000, 80 * 1024);
    const std::string huge = Report("SIGBUS (7)", 1000, 300 * 1024);
    const std::string lines = Filler(300 * 1024);
    const std::size_t limit = maint::kCrashLogLimit;
    struct Case {
        const char* name;
        std::string log;
        std::string want;
    } cases[] = {
        {"under the limit", r80 + r80, r80 + r80},
        {"the three newest of five", five, five.substr(five.size() - 3 * r80.size() + 1)},
        {"one report beyond the limit, kept whole", r80 + huge, huge.substr(1)},
        {"no report: its last lines", lines,
         lines.substr(lines.size() - limit + (64 - (lines.size() - limit) % 64) % 64)},
    };
    tk::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path log = dir / "Telvaro.crash.log";
        Write(log, c.log);
        // Sets mode 0600 so the check below can show that trimming keeps the file's permissions.
        fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_TRUE(maint::TrimCrashLog(log));
        const std::string got = tk::ReadFile(log);
        EXPECT_EQ(got.size(), c.want.size());
        EXPECT_TRUE(got == c.want);
        EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // The directory must hold only the log afterwards.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no temporary file is left";
    // Trimming a missing log succeeds and does not create the file.
    EXPECT_TRUE(maint::TrimCrashLog(dir / "missing.log"));
    EXPECT_FALSE(fs::exists(dir / "missing.log"));
}

TEST(CrashHandler, ReportsStartsTheReporterAndEndsByTheSignal) {
    struct Case {
        const char* how;
        int signal;
        const char* name;
    } cases[] = {
        {"kill-segv", SIGSEGV, "SIGSEGV"},    {"kill-bus", SIGBUS, "SIGBUS"},
        {"trap", SIGTRAP, "SIGTRAP"},         {"fault", SIGSEGV, "SIGSEGV"},
        {"thread-fault", SIGSEGV, "SIGSEGV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        tk::TempDir dir;
        const fs::path log = dir / "state" / "Telvaro" / "Telvaro.crash.log";
        const fs::path out = dir / "reporter.out";
        const std::string earlier = "\n" + kSep + "\n\nearlier report\n" + kMarker + "maps\n";
        fs::create_directories(log.parent_path());
        Write(log, earlier);

        tk::Process::Options options;
        options.logFile = dir / "probe.log";
        tk::Process probe({TELVARO_CRASH_PROBE, "crash", log.string(), c.how, out.string()},
                          options);
        // The probe must die by the very signal, which the test kit reports as 128 plus the signal
        // number.
        EXPECT_EQ(probe.wait(30s), 128 + c.signal) << tk::ReadFile(dir / "probe.log");

        const std::string text = tk::ReadFile(log);
        // The new report is appended, and the earlier report stays untouched at the front.
        ASSERT_EQ(text.compare(0, earlier.size(), earlier), 0) << "the earlier report is kept";
        const std::string added = text.substr(earlier.size());
        EXPECT_EQ(Count(added, kSep), 1u);
        // The appended text starts with a newline and its one separator line, matching the format
        // that Report builds.
        EXPECT_EQ(added.rfind("\n" + kSep + "\n", 0), 0u);
        EXPECT_NE(added.find("Signal:         " + std::string(c.name) + " (" +
                             std::to_string(c.signal) + ")\n"),
                  std::string::npos)
            << added.substr(0, 800);
        // These values come from the probe's handler setup and its command name.
        EXPECT_NE(added.find("Version:        9.9.9-test\n"), std::string::npos);
        EXPECT_NE(added.find("Command:        crash_probe\n"), std::string::npos);
        const std::size_t maps = added.find(kMarker);
        ASSERT_NE(maps, std::string::npos);
        EXPECT_NE(added.find(std::string(TELVARO_CRASH_PROBE) + "\n", maps), std::string::npos)
            << "the maps list the program";
        EXPECT_NE(added.find("[stack]", maps), std::string::npos);

        // The reporter ran with no signal blocked and read this very report back.
        ASSERT_TRUE(tk::WaitFor([&] { return fs::exists(out); }, 20s));
        const std::string reported = tk::ReadFile(out);
        // The first line the reporter writes is its SigBlk mask from /proc. All zeros means the
        // handler started it with no signal blocked.
        EXPECT_EQ(reported.rfind("SigBlk:\t0000000000000000\n", 0), 0u) << reported.substr(0, 80);
        // Everything after that first line is the report that the reporter read back through
        // ReadLastCrashReport.
        const std::string report = reported.substr(reported.find('\n') + 1);
        EXPECT_EQ(report.rfind(kSep + "\n", 0), 0u);
        EXPECT_NE(report.find("Signal:         " + std::string(c.name)), std::string::npos);
        EXPECT_NE(report.find(added.substr(1, 200)), std::string::npos) << "holds the new report";
    }
}

}  // namespace
