// An SMTP server on loopback that keeps what it is sent (smtp_sink.py, aiosmtpd under python3).
#pragma once

#include <memory>
#include <string>

#include "telvaro/testkit/testkit.h"

namespace telvaro::testkit {

// Listens on 127.0.0.1:`port` and writes each mail it takes, parsed, to `mails`/mail-N.json
// (N from 1); its output goes to `logFile`. Stops on destruction.
class SmtpSink {
  public:
    SmtpSink(int port, const fs::path& mails, const fs::path& logFile);
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    // Whether it listened within 20 s of the start.
    bool ready() const { return ready_; }
    std::string log() const { return ReadFile(logFile_); }

  private:
    fs::path logFile_;
    std::unique_ptr<Process> proc_;
    bool ready_ = false;
};

}  // namespace telvaro::testkit
