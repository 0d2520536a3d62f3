/*
 * Runs a test program's cases inside a keyring set-up chosen by TELVARO_KEYRING. With "absent"
 * they run at once, the session bus pointed into the home's run folder. Otherwise the program
 * starts itself again under dbus-run-session, either with a bus that activates nothing ("late") or
 * through a shell that first unlocks gnome-keyring-daemon. TELVARO_KEYRING_READY marks that inner
 * run, which goes straight to RunTests. All runs share the home exported as TELVARO_TEST_HOME.
 * RunPhase runs filtered cases in a fresh child, and StartKeyring and UnlockKeyring bring the
 * keyring up from within a case.
 */
#include "telvaro/testkit/keyring_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include "telvaro/testkit/test_main.h"
#include "telvaro/testkit/testkit.h"

namespace fs = std::filesystem;
namespace tk = telvaro::testkit;
using namespace std::chrono_literals;

namespace telvaro::testing {

namespace {

// Returns null both for an unset variable and for an empty one. This makes RunPhase's empty
// TELVARO_KEYRING_READY count as unset, so the phase goes through the whole set-up again.
const char* Env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Points HOME and the XDG folders into `home`; the runtime folder gets mode 0700, as the XDG base
// directory rules require. TELVARO_TEST_HOME passes the folder on to child runs, so phases and the
// session use the same keyring files.
void UseHome(const fs::path& home) {
    for (const char* d : {"config", "data", "state", "run"}) fs::create_directories(home / d);
    ::chmod((home / "run").c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::setenv("TELVARO_TEST_HOME", home.c_str(), 1);
}

// The keyring's password; the same in every phase, so a later phase unlocks what an earlier
// one stored.
constexpr const char* kPassword = "telvaro-test";
// A script for sh -c that pipes the password, which must equal kPassword, into the daemon's
// unlock. It exits with 97 when that fails, then replaces itself with the program ($0) and its
// arguments.
constexpr const char* kUnlock =
    "printf %s telvaro-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
    "|| exit 97; exec \"$0\" \"$@\"";

// A session bus that starts no service by itself, so the Secret Service is absent until a test
// starts it.
constexpr const char* kBareBus = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Keyring::Unlocked, and any value outside the enum, fall through to "unlocked".
const char* ModeName(Keyring k) {
    switch (k) {
        case Keyring::Absent:
            return "absent";
        case Keyring::Late:
            return "late";
        case Keyring::Unlocked:
            break;
    }
    return "unlocked";
}

}  // namespace

fs::path TestHome() {
    const char* home = Env("TELVARO_TEST_HOME");
    return home ? fs::path(home) : fs::path();
}

bool RunPhase(const std::string& filter, Keyring keyring) {
    // Named after the parent's pid, since getpid runs before the child exists.
    const fs::path log = TestHome() / ("phase-" + std::to_string(::getpid()) + ".log");
    tk::Process::Options options;
    options.logFile = log;
    options.env = {{"TELVARO_KEYRING", ModeName(keyring)},
                   {"TELVARO_KEYRING_READY", ""},
                   {"TELVARO_TEST_HOME", TestHome().string()}};
    // The child resolves /proc/self/exe after the fork, while it is still this program. Disabled
    // cases are allowed to run, so a filter can pick cases that a plain run skips.
    tk::Process p({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter},
                  options);
    // Gives the exit status or 128 + signal, or -1 after two minutes, in which case the Process
    // destructor stops the child. The log is printed only on failure.
    int status = p.wait(120000ms);
    std::string out = tk::ReadFile(log);
    fs::remove(log);
    if (status != 0) std::cerr << "phase " << filter << " failed (" << status << "):\n" << out;
    return status == 0;
}

bool StartKeyring(bool unlocked) {
    const fs::path pw = TestHome() / "keyring-password";
    { std::ofstream(pw) << kPassword; }
    // Not a testkit::Process: the daemon stays in the starter's process group, which that class
    // kills when it is done. The daemon ends with the D-Bus session.
    pid_t pid = ::fork();
    if (pid == 0) {
        // With --unlock the daemon reads the password from standard input, so only that mode gets
        // the password file. Status 127 marks a failed open or exec.
        int in = ::open(unlocked ? pw.c_str() : "/dev/null", O_RDONLY);
        int out = ::open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", unlocked ? "--unlock" : "--start",
                 "--components=secrets", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return false;
    // Only an exit of the starter with status 0 counts as success; if that has not happened after
    // 30 s, the starter is killed.
    bool exited = tk::WaitFor(
        [&] {
            int st = 0;
            return ::waitpid(pid, &st, WNOHANG) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        },
        30000ms);
    if (!exited) ::kill(pid, SIGKILL);
    return exited;
}

bool UnlockKeyring() {
    // What the desktop's prompt does once the user typed the password: gnome-keyring's own call
    // for it, the password passed in a "plain" session of this connection.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::cerr << "no session bus: " << error->message << "\n";
        g_error_free(error);
        return false;
    }
    bool ok = false;
    GVariant* opened =
        g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (opened) {
        const gchar* session = nullptr;
        // `session` points into `opened`, so `opened` is released only after the unlock call that
        // uses it.
        g_variant_get(opened, "(v&o)", nullptr, &session);
        // Builds the secret struct: the session, empty parameters, the password's bytes and a
        // content type. A "plain" session carries the value unencrypted.
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::strlen(kPassword), 1),
            "text/plain");
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
            g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        ok = r != nullptr;
        if (r) g_variant_unref(r);
        g_variant_unref(opened);
    }
    if (error) {
        std::cerr << "unlock: " << error->message << "\n";
        g_error_free(error);
    }
    g_object_unref(bus);
    return ok;
}

}  // namespace telvaro::testing

int main(int argc, char** argv) {
    using namespace telvaro::testing;
    bool listing = false;
    // Matches any option beginning with "--gtest_list"; a listing runs without any keyring or bus.
    for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list", 12) == 0;
    if (listing || Env("TELVARO_KEYRING_READY")) {
        return tk::RunTests(argc, argv);
    }

    // A home made here is a TempDir held until main returns, so it outlives the session.
    std::optional<tk::TempDir> own;
    fs::path home = TestHome();
    if (home.empty()) {
        own.emplace("telvaro-keyring");
        home = own->path();
    }
    UseHome(home);

    if (const char* k = Env("TELVARO_KEYRING"); k && std::strcmp(k, "absent") == 0) {
        // No session bus: every keyring call fails at once.
        ::setenv("DBUS_SESSION_BUS_ADDRESS",
                 ("unix:path=" + (home / "run" / "no-bus").string()).c_str(), 1);
        ::setenv("TELVARO_KEYRING_READY", "1", 1);
        return tk::RunTests(argc, argv);
    }

    if (!tk::HaveProgram("dbus-run-session") || !tk::HaveProgram("gnome-keyring-daemon")) {
        std::cerr << "dbus-run-session and gnome-keyring-daemon are needed\n";
        return 1;
    }
    // Resolved here because, under dbus-run-session and sh, /proc/self/exe would name those
    // programs instead.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {"dbus-run-session"};
    const char* mode = Env("TELVARO_KEYRING");
    if (mode && std::strcmp(mode, "late") == 0) {
        std::ofstream(home / "bare-bus.conf") << kBareBus;
        args.insert(args.end(), {"--config-file=" + (home / "bare-bus.conf").string(), "--", self});
    } else {
        args.insert(args.end(), {"--", "sh", "-c", kUnlock, self});
    }
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    tk::Process::Options options;
    options.logFile = home / "session.log";
    options.env = {{"TELVARO_KEYRING_READY", "1"}};
    int status;
    {
        // Scoped so that the session's process group is stopped before its log is read. The status
        // is 97 when the unlock in kUnlock failed and -1 after four minutes.
        tk::Process session(args, options);
        status = session.wait(240000ms);
    }
    std::cout << tk::ReadFile(home / "session.log");
    return status;
}
