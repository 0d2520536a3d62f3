// What telvaro-engine says about itself: options on the command line, commands on stdin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvaro/testkit/engine_driver.h"

namespace telvaro::testkit {
namespace {

const char* const kCommands[] = {"call NUMBER",
                                 "answer LINE",
                                 "hangup LINE",
                                 "hold LINE",
                                 "resume LINE",
                                 "dtmf LINE DIGITS",
                                 "message USER TEXT",
                                 "subscribe USER",
                                 "unsubscribe USER",
                                 "help",
                                 "quit"};

TEST(TelvaroEngineHelp, CommandLineHelpListsOptionsAndCommandsAndBadOptionsFail) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"--help"}, 0},       {{"--account", "a:b@127.0.0.1", "--help"}, 0},
        {{"--bogus", "1"}, 2}, {{"--codec", "9"}, 2},
        {{"--account"}, 2},
    };
    for (const Case& c : cases) {
        TempDir dir("telvaro-help");
        std::vector<std::string> argv{std::string(TELVARO_BINARY_DIR) + "/bin/telvaro-engine"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process::Options opt;
        opt.logFile = dir / "output.log";
        Process p(argv, opt);
        const std::string what = c.args.front();
        ASSERT_EQ(p.wait(10000ms), c.status) << what;
        const std::string out = ReadFile(dir / "output.log");
        EXPECT_NE(out.find("--account USER:PASSWORD@SERVER"), std::string::npos) << what << out;
        for (const char* command : kCommands)
            EXPECT_EQ(out.find(command) != std::string::npos, c.status == 0) << what << command;
    }
}

TEST(TelvaroEngineHelp, HelpOnStdinListsTheCommands) {
    EngineDriver d({});
    d.Send("help");
    for (const char* command : kCommands)
        EXPECT_TRUE(d.Expect(std::string("help ") + command)) << Describe(d);
    EXPECT_EQ(d.Quit(10000ms), 0) << Describe(d);
}

}  // namespace
}  // namespace telvaro::testkit
