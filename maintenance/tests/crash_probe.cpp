// crash_probe crash LOG HOW OUT: prepares and installs the crash handler with this program as the
//   reporter, then crashes as HOW says (kill-segv, kill-bus, trap, fault, thread-fault).
// crash_probe report LOG OUT: what the handler starts; writes the last report of LOG and its own
//   blocked-signal mask to OUT.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "telvaro/maintenance/crash_report.h"

namespace maint = telvaro::maintenance;

namespace {

std::string Line(const char* file, const char* key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line;
    return {};
}

void Fault() {
    // Read through a volatile so that the optimiser cannot see a constant bad address (which GCC
    // rejects at -O2 as an out-of-bounds store).
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

}  // namespace

int main(int argc, char** argv) {
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (argc == 4 && std::strcmp(argv[1], "report") == 0) {
        const int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 2;
        const std::string report = maint::ReadLastCrashReport(fd);
        const std::string tmp = std::string(argv[3]) + ".tmp";
        std::ofstream(tmp) << Line("/proc/self/status", "SigBlk:") << "\n" << report;
        return std::rename(tmp.c_str(), argv[3]) == 0 ? 0 : 2;
    }
    if (argc != 5 || std::strcmp(argv[1], "crash") != 0) return 2;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 2;
    exe[n] = '\0';
    maint::CrashHandlerSetup setup;
    setup.log = argv[2];
    setup.reporter = exe;
    setup.reporterArgs = {argv[0], "report", argv[2], argv[4]};
    setup.version = "9.9.9-test";
    if (!maint::PrepareCrashHandler(setup) || !maint::InstallCrashHandler()) return 2;

    const std::string how = argv[3];
    if (how == "kill-segv") kill(getpid(), SIGSEGV);
    if (how == "kill-bus") kill(getpid(), SIGBUS);
    if (how == "trap") raise(SIGTRAP);
    if (how == "fault") Fault();
    if (how == "thread-fault") std::thread(Fault).join();
    return 3;
}
