// The shared test main's hooks around its application object, seen from a test program that uses
// them; runs of this program in a child process show what a hook's failure and the end do.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <fstream>

#include "telvaro/testkit/test_main.h"
#include "telvaro/testkit/testkit.h"

using namespace telvaro::testkit;

namespace {

bool gAppBefore = true, gAppAfter = false;

// A trail of the hooks and cases of a child run, in TRAIL_FILE.
void Mark(const char* what) {
    if (const char* trail = std::getenv("TRAIL_FILE")) std::ofstream(trail, std::ios::app) << what;
}

const bool kHooks = AddAppHooks({
    .before =
        [] {
            gAppBefore = QCoreApplication::instance() != nullptr;
            Mark("before ");
            return std::getenv("FAIL_BEFORE") == nullptr;
        },
    .after =
        [] {
            gAppAfter = QCoreApplication::instance() != nullptr;
            Mark("after ");
        },
    .end = [] { Mark("end"); },
});

// What a child run of this program with `env` did: its exit status, and its trail.
std::pair<int, std::string> ChildRun(std::map<std::string, std::string> env) {
    TempDir dir;
    env["TRAIL_FILE"] = (dir / "trail").string();
    Process::Options options;
    options.env = env;
    options.logFile = dir / "log";
    Process child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=AppHooks.Case"},
                  options);
    const int status = child.wait(20000ms);
    return {status, ReadFile(dir / "trail")};
}

}  // namespace

TEST(AppHooks, BeforeRunsWithoutTheApplicationAndAfterWithIt) {
    EXPECT_FALSE(gAppBefore);
    EXPECT_TRUE(gAppAfter);
}

TEST(AppHooks, Case) {
    Mark("case ");
}

TEST(AppHooks, EndRunsAfterTheCases) {
    EXPECT_EQ(ChildRun({}), std::make_pair(0, std::string("before after case end")));
}

TEST(AppHooks, AFailedBeforeEndsTheProgramWithoutCases) {
    EXPECT_EQ(ChildRun({{"FAIL_BEFORE", "1"}}), std::make_pair(1, std::string("before ")));
}
