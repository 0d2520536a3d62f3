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

const std::string kSep = "**********";
const std::string kMarker = "Binary Images Description:\n";

// `n` bytes of log lines that hold neither the separator nor the marker.
std::string Filler(std::size_t n, char c = 'x') {
    std::string s;
    while (s.size() < n) s += std::string(63, c) + "\n";
    s.resize(n);
    return s;
}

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
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(ReadLastCrashReport, FindsTheLastReportInFixtureLogs) {
    const std::string head = kSep + "\nHEAD\n";
    const std::string exact = head + Filler(10000 - head.size() - 1) + "Z";
    const std::string farBack = head + Filler(30000 - head.size());
    // The last window holds the marker but not the separator: the search steps back to the marker.
    const std::string stepBack =
        Filler(20000, 'o') + head + Filler(9000, 't') + kMarker + Filler(5000, 'm');
    const std::string twoReports = Filler(15000, 'o') + head + "A\n" + kMarker + Filler(3000) +
                                   "\n" + kSep + "\nB\n" + kMarker + Filler(3000);
    const std::string noSeparator = Filler(25000);
    struct Case {
        const char* name;
        std::string log;
        std::string want;
    } cases[] = {
        {"empty", "", ""},
        {"small", "junk\n" + head + "tail\n", head + "tail\n"},
        {"small without separator", "abc\n", "abc\n"},
        {"exactly one window, last byte included", exact, exact},
        {"separator far back", farBack, farBack.substr(0, 10000)},
        {"marker forcing a step back", stepBack, stepBack.substr(20000, head.size() + 9000)},
        {"two reports in one window", twoReports, twoReports.substr(15000)},
        {"no separator at all", noSeparator, noSeparator.substr(0, 5000)},
    };
    tk::TempDir dir;
    for (const Case& c : cases) {
        const fs::path log = dir / "Telvaro.crash.log";
        Write(log, c.log);
        const std::string got = ReadLast(log);
        EXPECT_EQ(got.size(), c.want.size()) << c.name;
        EXPECT_TRUE(got == c.want) << c.name;
    }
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
        EXPECT_EQ(probe.wait(30s), 128 + c.signal) << tk::ReadFile(dir / "probe.log");

        const std::string text = tk::ReadFile(log);
        ASSERT_EQ(text.compare(0, earlier.size(), earlier), 0) << "the earlier report is kept";
        const std::string added = text.substr(earlier.size());
        EXPECT_EQ(Count(added, kSep), 1u);
        EXPECT_EQ(added.rfind("\n" + kSep + "\n", 0), 0u);
        EXPECT_NE(added.find("Signal:         " + std::string(c.name) + " (" +
                             std::to_string(c.signal) + ")\n"),
                  std::string::npos)
            << added.substr(0, 800);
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
        EXPECT_EQ(reported.rfind("SigBlk:\t0000000000000000\n", 0), 0u) << reported.substr(0, 80);
        const std::string report = reported.substr(reported.find('\n') + 1);
        EXPECT_EQ(report.rfind(kSep + "\n", 0), 0u);
        EXPECT_NE(report.find("Signal:         " + std::string(c.name)), std::string::npos);
        EXPECT_NE(report.find(added.substr(1, 200)), std::string::npos) << "holds the new report";
    }
}

}  // namespace
