// Copies of the peers service against a real avahi-daemon. The test moves its thread into private
// network and mount namespaces (only loopback; a tmpfs over /run), starts its own dbus-daemon as
// the system bus and avahi-daemon on lo, then runs separate probe processes (peers_probe.cpp)
// that publish and browse as the program does.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "telvaro/contacts/peers/peer_spec.h"
#include "telvaro/platform/user_info.h"
#include "telvaro/testkit/testkit.h"

namespace {

namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The probe binary comes from the build tree; each Probe runs it with its own arguments.
const std::string kProbe = std::string(TELVARO_BINARY_DIR) + "/bin/contacts_peers_probe";
// A script that publishes services with malformed TXT specs; HostileTxtIsListedWithAnEmptySpec
// expects six of them by name.
const std::string kHostile =
    std::string(TELVARO_SOURCE_DIR) + "/contacts/peers/tests/hostile_txt.py";

// One item of a probe's "rows" line, already percent-decoded; callable is true only for the field
// "1".
struct Row {
    std::string name, addr, port, cell;
    bool callable = false;
};

// Undoes the probe's percent-encoding, which keeps spaces, commas and newlines inside a field from
// breaking the space and comma split.
std::string Decode(const QByteArray& field) {
    return QByteArray::fromPercentEncoding(field).toStdString();
}

// The lines a probe printed so far (complete lines only).
std::vector<std::string> Lines(const fs::path& log) {
    std::vector<std::string> out;
    std::string text = tk::ReadFile(log);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!in.eof()) out.push_back(line);
    return out;
}

// A probe process and what it says.
class Probe {
  public:
    // Prepends the probe path as argv[0], sends output to "<tag>.log", and gives the child the
    // test's system bus address.
    Probe(const tk::TempDir& dir, const std::string& tag, std::vector<std::string> args,
          const std::string& bus)
        : log_(dir / (tag + ".log")) {
        args.insert(args.begin(), kProbe);
        proc_ = std::make_unique<tk::Process>(
            args, tk::Process::Options{{}, log_, {}, {{"DBUS_SYSTEM_BUS_ADDRESS", bus}}});
    }
    // The last "rows" line; nullopt before the first.
    std::optional<std::vector<Row>> Rows() const {
        // Each "rows" line replaces the result, so only the last list survives; items without
        // exactly five fields are skipped.
        std::optional<std::vector<Row>> rows;
        for (const std::string& line : Lines(log_)) {
            if (line.rfind("rows", 0) != 0) continue;
            rows.emplace();
            const QList<QByteArray> items = QByteArray::fromStdString(line).split(' ');
            for (qsizetype i = 1; i < items.size(); ++i) {
                const QList<QByteArray> f = items[i].split(',');
                if (f.size() != 5) continue;
                rows->push_back(
                    {Decode(f[0]), Decode(f[1]), Decode(f[2]), Decode(f[3]), f[4] == "1"});
            }
        }
        return rows;
    }
    // "NAME PORT" of the last "published" line; "" before it.
    std::string Published() const {
        std::string last;
        for (const std::string& line : Lines(log_))
            if (line.rfind("published ", 0) == 0) last = line.substr(10);
        return last;
    }
    // Both split at the last space, so a name containing spaces stays whole. Before publishing,
    // Published() is "", rfind gives npos, and both return "" (npos + 1 wraps to 0).
    std::string Name() const { return Published().substr(0, Published().rfind(' ')); }
    std::string Port() const { return Published().substr(Published().rfind(' ') + 1); }
    bool Says(const std::string& line) const {
        for (const std::string& l : Lines(log_))
            if (l == line) return true;
        return false;
    }
    std::string Log() const { return tk::ReadFile(log_); }
    tk::Process& process() { return *proc_; }

  private:
    fs::path log_;
    std::unique_ptr<tk::Process> proc_;
};

// Returns the first row with that name, or nullptr.
const Row* Find(const std::vector<Row>& rows, const std::string& name) {
    for (const Row& r : rows)
        if (r.name == name) return &r;
    return nullptr;
}

// Polls for up to 10 seconds; dbus-daemon creates its socket file once it listens.
bool WaitForFile(const fs::path& file) {
    return tk::WaitFor([&] { return fs::exists(file); }, 10s);
}

// A minimal system bus config on the given socket that lets any user own names and send and
// receive, so avahi-daemon and the probes can all use it.
std::string BusConfig(const fs::path& socket) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path=" +
           socket.string() +
           "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
}

class PeersOnAvahi : public ::testing::Test {
  protected:
    // Skip reasons are kept in skip_, and SetUp turns them into GTEST_SKIP for each test. The
    // namespaces made here last for the rest of this thread.
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_ = "needs root for private namespaces";
            return;
        }
        for (const char* p : {"dbus-daemon", "avahi-daemon", "ip"})
            if (!tk::HaveProgram(p)) skip_ = std::string(p) + " is missing";
        if (!skip_.empty()) return;
        // Only this thread (and the processes it starts) sees the new namespaces.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
            skip_ = std::string("cannot make private namespaces: ") + std::strerror(errno);
            return;
        }
        // mDNS needs lo up, since it is the only interface the daemon is allowed.
        ASSERT_EQ(tk::RunCommand({"ip", "link", "set", "lo", "up"}), 0);
        ::mkdir("/run/avahi-daemon", 0755);
        // Kept on the heap so the directory and the bus outlive each test; TearDownTestSuite frees
        // them, and deleting null is harmless after an early skip.
        dir_ = new tk::TempDir("peers-avahi");
        bus_ = "unix:path=" + (*dir_ / "system_bus").string();
        std::ofstream(*dir_ / "bus.conf") << BusConfig(*dir_ / "system_bus");
        dbus_ = new tk::Process({"dbus-daemon", "--nofork", "--nopidfile", "--config-file",
                                 (*dir_ / "bus.conf").string()},
                                {{}, *dir_ / "dbus.log", {}, {}});
        ASSERT_TRUE(WaitForFile(*dir_ / "system_bus")) << tk::ReadFile(*dir_ / "dbus.log");
        // Avahi uses IPv4 on lo only, with D-Bus, a fixed host name, no wide-area, and no host
        // info or workstation records, so only what the probes register is published.
        std::ofstream(*dir_ / "avahi.conf")
            << "[server]\nhost-name=peers-test\nuse-ipv4=yes\nuse-ipv6=no\n"
               "allow-interfaces=lo\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
               "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    }
    static void TearDownTestSuite() {
        delete dbus_;
        delete dir_;
    }
    // A fresh daemon for every test: services of an earlier test that never said goodbye stay
    // in a daemon's cache for minutes.
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        const fs::path log = *dir_ / "avahi.log";
        // The old log is removed so the startup wait cannot match a line from the previous test's
        // daemon.
        fs::remove(log);
        avahi_ = std::make_unique<tk::Process>(
            std::vector<std::string>{"avahi-daemon", "--no-drop-root", "--no-chroot",
                                     "--no-rlimits", "-f", (*dir_ / "avahi.conf").string()},
            tk::Process::Options{{}, log, {}, {{"DBUS_SYSTEM_BUS_ADDRESS", bus_}}});
        ASSERT_TRUE(tk::WaitFor(
            [&] { return tk::ReadFile(log).find("Server startup complete") != std::string::npos; },
            20s))
            << tk::ReadFile(log);
    }
    std::unique_ptr<Probe> Start(const std::string& tag, std::vector<std::string> args,
                                 const std::string& bus = bus_) {
        return std::make_unique<Probe>(*dir_, tag, std::move(args), bus);
    }
    // The name a probe publishes under; Avahi may add a suffix after a collision, so tests compare
    // only this prefix.
    static std::string ExpectedName() {
        return telvaro::contacts::peers::RdvNameFor(
                   QString::fromStdString(telvaro::userinfo::MachineName()))
            .toStdString();
    }

    static inline std::string skip_;
    static inline tk::TempDir* dir_ = nullptr;
    static inline std::string bus_;
    static inline tk::Process* dbus_ = nullptr;
    std::unique_ptr<tk::Process> avahi_;
};

TEST_F(PeersOnAvahi, APublisherIsListedAndGoesWhenItQuits) {
    // One enabled account makes the published spec callable.
    auto publisher = Start("pub", {"--publish", "--server", "sip.example.org", "--user", "1001"});
    ASSERT_TRUE(tk::WaitFor([&] { return !publisher->Published().empty(); }, 20s))
        << publisher->Log();
    // This copy stops browsing (a second press of the button) once it lists the publisher.
    auto presser = Start("press", {"--browse", "--press-again"});
    ASSERT_TRUE(tk::WaitFor([&] { return presser->Says("searching 0"); }, 20s)) << presser->Log();
    // This probe also publishes, to check that it does not list its own service.
    auto browser = Start("browse", {"--publish", "--browse"});
    EXPECT_TRUE(publisher->Says("available 1"));
    const std::string name = publisher->Name();
    EXPECT_EQ(name.substr(0, ExpectedName().size()), ExpectedName());
    EXPECT_NE(publisher->Port(), "60000");  // the placeholder socket's port

    // Rows() rereads the log each call; the wait ends once a non-empty list is printed.
    ASSERT_TRUE(tk::WaitFor([&] { return browser->Rows() && !browser->Rows()->empty(); }, 20s))
        << browser->Log();
    // Give a wrongly listed own service the time to show up too.
    ASSERT_TRUE(tk::WaitFor([&] { return !browser->Published().empty(); }, 20s));
    // A grace period in which a wrongly listed own service would have appeared.
    std::this_thread::sleep_for(1500ms);
    const std::vector<Row> rows = *browser->Rows();
    ASSERT_EQ(rows.size(), 1u) << browser->Log();
    EXPECT_EQ(rows[0].name, name);
    EXPECT_EQ(rows[0].addr, "127.0.0.1");
    EXPECT_EQ(rows[0].port, publisher->Port());
    // The cell is the user's full name, then "user@server" from the publisher's account.
    EXPECT_EQ(rows[0].cell, telvaro::userinfo::FullUserName() + "\n1001@sip.example.org");
    EXPECT_TRUE(rows[0].callable);
    EXPECT_EQ(Find(rows, browser->Name()), nullptr);

    // Stopping the publisher withdraws its service, and the browsing probe must drop the row.
    publisher->process().stop();
    EXPECT_TRUE(tk::WaitFor([&] { return browser->Rows()->empty(); }, 20s)) << browser->Log();
    // Nobody told the copy that stopped browsing: its row stays.
    ASSERT_TRUE(presser->Rows());
    ASSERT_EQ(presser->Rows()->size(), 1u) << presser->Log();
    EXPECT_EQ(presser->Rows()->front().name, name);
}

TEST_F(PeersOnAvahi, TwoPublishersWithOneHostNameAreBothListed) {
    // Both publishers derive the same name from one machine, so the second gets an alternative
    // name from Avahi.
    auto first = Start("first", {"--publish"});
    ASSERT_TRUE(tk::WaitFor([&] { return !first->Published().empty(); }, 20s)) << first->Log();
    auto second = Start("second", {"--publish"});
    auto browser = Start("browse2", {"--publish", "--browse"});
    ASSERT_TRUE(tk::WaitFor([&] { return !second->Published().empty(); }, 20s)) << second->Log();
    ASSERT_TRUE(tk::WaitFor([&] { return !browser->Published().empty(); }, 20s));
    EXPECT_NE(first->Name(), second->Name());  // Avahi's alternative name
    EXPECT_NE(browser->Name(), first->Name());
    EXPECT_NE(browser->Name(), second->Name());
    // Waits until both publishers are listed, then waits again so an extra row, such as the
    // browser's own service, would have time to appear.
    ASSERT_TRUE(tk::WaitFor(
        [&] {
            auto rows = browser->Rows();
            return rows && Find(*rows, first->Name()) && Find(*rows, second->Name());
        },
        20s))
        << browser->Log();
    std::this_thread::sleep_for(1500ms);
    const std::vector<Row> rows = *browser->Rows();
    EXPECT_EQ(rows.size(), 2u) << browser->Log();
    EXPECT_EQ(Find(rows, browser->Name()), nullptr);
    // Without a registered server a copy publishes the full name alone: not callable.
    for (const Row& r : rows) {
        EXPECT_EQ(r.cell, telvaro::userinfo::FullUserName());
        EXPECT_FALSE(r.callable);
    }
}

TEST_F(PeersOnAvahi, HostileTxtIsListedWithAnEmptySpec) {
    // The script publishes six services on port 7000 whose TXT specs are malformed or hostile.
    tk::Process hostile({"/usr/bin/python3", kHostile, "7000"},
                        {{}, *dir_ / "hostile.log", {}, {{"DBUS_SYSTEM_BUS_ADDRESS", bus_}}});
    // This copy also publishes and quits by itself: its client, browser, resolvers and service
    // are torn down under the sanitizers.
    auto browser = Start("browse3", {"--browse", "--publish", "--seconds", "8"});
    const std::vector<std::string> names{"hostile-dict",        "hostile-xml-dict",
                                         "hostile-garbage",     "hostile-255-bytes",
                                         "hostile-two-strings", "hostile-control"};
    // Waits until all six hostile services are listed.
    ASSERT_TRUE(tk::WaitFor(
        [&] {
            auto rows = browser->Rows();
            if (!rows) return false;
            for (const std::string& n : names)
                if (!Find(*rows, n)) return false;
            return true;
        },
        20s))
        << browser->Log() << tk::ReadFile(*dir_ / "hostile.log");
    const std::vector<Row> rows = *browser->Rows();
    // Exactly six rows means the browser's own published service is not listed.
    EXPECT_EQ(rows.size(), names.size()) << browser->Log();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.addr, "127.0.0.1");
        EXPECT_EQ(r.port, "7000");
        EXPECT_FALSE(r.callable);
        if (r.name == "hostile-control") {
            EXPECT_EQ(r.cell, "Eve\n1\x1b@S");  // shown, as plain text, but not callable
        } else {
            EXPECT_EQ(r.cell, "");
        }
    }
    EXPECT_EQ(browser->process().wait(20s), 0) << browser->Log();
}

TEST_F(PeersOnAvahi, LosingTheDaemonMakesDiscoveryUnavailable) {
    // The probe publishes and browses, then quits by itself after 6 seconds.
    auto probe = Start("lost", {"--publish", "--browse", "--seconds", "6"});
    ASSERT_TRUE(tk::WaitFor([&] { return !probe->Published().empty(); }, 20s)) << probe->Log();
    // Stops the daemon while the probe runs; the probe must report that it is unavailable and that
    // searching stopped, and still exit with 0.
    EXPECT_EQ(avahi_->stop(), 0);
    EXPECT_TRUE(tk::WaitFor([&] { return probe->Says("available 0"); }, 10s)) << probe->Log();
    EXPECT_TRUE(probe->Says("searching 0")) << probe->Log();
    EXPECT_EQ(probe->process().wait(20s), 0) << probe->Log();
}

TEST_F(PeersOnAvahi, WithoutTheDaemonDiscoveryIsUnavailable) {
    // A system bus of its own on which no Avahi daemon runs.
    const fs::path socket = *dir_ / "empty_bus";
    std::ofstream(*dir_ / "empty_bus.conf") << BusConfig(socket);
    tk::Process bus({"dbus-daemon", "--nofork", "--nopidfile", "--config-file",
                     (*dir_ / "empty_bus.conf").string()},
                    {{}, *dir_ / "empty_bus.log", {}, {}});
    ASSERT_TRUE(WaitForFile(socket));
    auto probe = Start("nodaemon", {"--publish", "--browse", "--seconds", "1"},
                       "unix:path=" + socket.string());
    // The probe quits after 1 second and must exit with 0 without ever publishing.
    EXPECT_EQ(probe->process().wait(15s), 0) << probe->Log();
    EXPECT_TRUE(probe->Says("available 0")) << probe->Log();
    EXPECT_EQ(probe->Published(), "");
    const std::string log = probe->Log();
    // Counts "Local peers:" warnings: publishing and browsing both fail, but the warning appears
    // only once.
    size_t warnings = 0;
    for (size_t at = log.find("Local peers:"); at != std::string::npos;
         at = log.find("Local peers:", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << log;
}

}  // namespace
