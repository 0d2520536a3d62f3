/*
 * Runs telvaro-engine as a child with a folder of its own, feeding it commands through a FIFO that
 * serves as its standard input and reading its output back from output.log in that folder. Expect
 * scans that log forward from a cursor, so successive calls match successive occurrences. Quit and
 * Signal end the engine and report its status, and destruction stops it.
 */
#include "telvaro/testkit/engine_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace telvaro::testkit {

EngineDriver::EngineDriver(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& wrapper) {
    const fs::path fifo = dir_ / "stdin";
    mkfifo(fifo.c_str(), 0600);
    // Read-write, so that opening does not wait for the child and the child's open finds a writer.
    fifo_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<std::string> argv = wrapper;
    argv.push_back(std::string(TELVARO_BINARY_DIR) + "/bin/telvaro-engine");
    argv.insert(argv.end(), args.begin(), args.end());
    // The default RTP port is the user's; tests running side by side each take a pair of their own.
    if (std::find(args.begin(), args.end(), "--rtp-port") == args.end()) {
        argv.push_back("--rtp-port");
        argv.push_back(std::to_string(FreeRtpPortPair()));
    }
    Process::Options opt;
    opt.workDir = dir_.path();
    opt.logFile = dir_ / "output.log";
    opt.stdinFile = fifo;
    // Config, data and the sound server address all point inside the driver's folder. Entries of
    // `env` are applied afterwards and replace these, for example a PULSE_SERVER given by the
    // caller.
    opt.env = {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
               {"XDG_DATA_HOME", (dir_ / "data").string()},
               {"PULSE_SERVER", "unix:" + (dir_ / "no-pulse").string()}};
    for (const auto& [name, value] : env) opt.env[name] = value;
    proc_ = std::make_unique<Process>(argv, opt);
}

EngineDriver::~EngineDriver() {
    proc_->stop();
    if (fifo_ >= 0) close(fifo_);
}

void EngineDriver::Send(const std::string& command) {
    const std::string line = command + "\n";
    if (write(fifo_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        perror("driver stdin");
}

// Searches from cursor_ and, on a match, moves it past the text. With output "ok\nok\n", a first
// Expect("ok") leaves the cursor at 2; a second finds the match at 3 and leaves it at 5.
bool EngineDriver::Expect(const std::string& text, std::chrono::milliseconds timeout) {
    size_t found = std::string::npos;
    WaitFor(
        [&] {
            found = Output().find(text, cursor_);
            return found != std::string::npos;
        },
        timeout);
    if (found == std::string::npos) return false;
    cursor_ = found + text.size();
    return true;
}

std::string EngineDriver::Output() const {
    return ReadFile(dir_ / "output.log");
}

int EngineDriver::Quit(std::chrono::milliseconds timeout) {
    Send("quit");
    return proc_->wait(timeout);
}

// Returns the status as Process::wait gives it: an engine killed by SIGTERM (15) reports 143. It
// is -1 when kill fails or the timeout passes.
int EngineDriver::Signal(int sig, std::chrono::milliseconds timeout) {
    if (kill(proc_->pid(), sig) != 0) return -1;
    return proc_->wait(timeout);
}

std::string Describe(const EngineDriver& d) {
    return "driver output:\n" + d.Output();
}

}  // namespace telvaro::testkit
