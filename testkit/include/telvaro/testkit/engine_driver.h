// Runs telvaro-engine as a child process: commands go to its stdin, its output is read back.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "telvaro/testkit/testkit.h"

namespace telvaro::testkit {

class EngineDriver {
  public:
    // `env` is added to the engine's environment (PULSE_SERVER for a sound server of the test's);
    // `wrapper` is a command line that runs the engine (its arguments follow).
    explicit EngineDriver(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {},
                          const std::vector<std::string>& wrapper = {});
    ~EngineDriver();
    EngineDriver(const EngineDriver&) = delete;
    EngineDriver& operator=(const EngineDriver&) = delete;

    void Send(const std::string& command);
    // Waits for `text` in the output after the previous match; false on timeout.
    bool Expect(const std::string& text, std::chrono::milliseconds timeout = 10000ms);
    std::string Output() const;
    // Sends "quit"; the exit status, or -1 when it does not end within `timeout`.
    int Quit(std::chrono::milliseconds timeout);
    // Sends signal `sig`; the exit status, or -1 when it does not end within `timeout`.
    int Signal(int sig, std::chrono::milliseconds timeout);

  private:
    TempDir dir_{"telvaro-driver"};
    int fifo_ = -1;
    size_t cursor_ = 0;
    std::unique_ptr<Process> proc_;
};

// A one-line description of the driver's output for failure messages.
std::string Describe(const EngineDriver& d);

}  // namespace telvaro::testkit
