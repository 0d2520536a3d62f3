/*
 * Starts a Python SMTP sink that stores received mail in the given folder, then waits up to 20 s
 * for a ready file to appear there and keeps the result in ready_.
 */
#include "telvaro/testkit/smtp_sink.h"

namespace telvaro::testkit {

SmtpSink::SmtpSink(int port, const fs::path& mails, const fs::path& logFile) : logFile_(logFile) {
    fs::create_directories(mails);
    Process::Options options;
    options.logFile = logFile;
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", TELVARO_TESTKIT_SMTP_SINK,
                                 std::to_string(port), mails.string()},
        options);
    ready_ = WaitFor([&] { return fs::exists(mails / "ready"); }, 20s);
}

SmtpSink::~SmtpSink() = default;

}  // namespace telvaro::testkit
