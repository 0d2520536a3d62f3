// A home network behind a masquerading router, all in namespaces of the test's own:
//   lan (192.168.77.2) -- router (192.168.77.1 | 100.64.77.1, masquerade) -- wan (100.64.77.2, .3)
// The STUN server and one registrar run in wan, another registrar in the router; discovery, the
// address choice and the SIP stack run in lan.
#include <arpa/inet.h>
#include <eXosip2/eXosip.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <cstdio>
#include <string>

#include "telvaro/engine/sip/address/address.h"
#include "telvaro/nat/stun.h"
#include "telvaro/testkit/netns.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/testkit_sip.h"

using namespace telvaro::testkit;
using telvaro::nattest::NamedNetns;

namespace {

// Host byte order, as public_addr is kept; local_addr is compared through htonl because it is kept
// in network order.
uint32_t Host(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

// The buffer starts zeroed, so a guess that writes nothing comes back as ""; the return code is
// not checked.
std::string Guess(const char* dest) {
    char buf[128] = {};
    engine_guess_ip_for_via(AF_INET, buf, sizeof buf, dest);
    return buf;
}

// True when the process `pid` (in whatever namespace) has a UDP socket on `port`.
bool ProcessBoundUdp(pid_t pid, int port) {
    // /proc/<pid>/net/udp lists the sockets of that process's namespace, with each port as four
    // upper-case hex digits after a colon. Seven characters and the terminator fit in the buffer.
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    return ReadFile("/proc/" + std::to_string(pid) + "/net/udp").find(hex) != std::string::npos;
}

// sipp accepting one REGISTER on `ip`:5060 inside `ns`; every message is logged.
std::unique_ptr<Process> Registrar(const NamedNetns& ns, const std::string& ip, const TempDir& dir,
                                   const std::string& name) {
    // sipp's own output goes to the log file, and -trace_msg writes every SIP message to the .msg
    // file. The assertions later read that file for the Via and Contact values.
    Process::Options options;
    options.logFile = dir / (name + ".log");
    return std::make_unique<Process>(
        std::vector<std::string>{"ip",
                                 "netns",
                                 "exec",
                                 ns.name(),
                                 "sipp",
                                 "-sf",
                                 SipFixture("registrar_plain.xml").string(),
                                 "-key",
                                 "expires",
                                 "60",
                                 "-i",
                                 ip,
                                 "-p",
                                 "5060",
                                 "-m",
                                 "1",
                                 "-nostdin",
                                 "-timeout",
                                 "20s",
                                 "-trace_msg",
                                 "-message_file",
                                 (dir / (name + ".msg")).string()},
        options);
}

// Builds a first REGISTER with a 60-second expiry and sends it under the stack's lock. Returns the
// registration id, the build's result when that is not positive, or -1 when the send fails.
int Register(const std::string& registrarIp) {
    std::string aor = "sip:alice@" + registrarIp;
    std::string registrar = "sip:" + registrarIp + ":5060";
    eXosip_lock();
    osip_message_t* reg = nullptr;
    int rid =
        eXosip_register_build_initial_register(aor.c_str(), registrar.c_str(), nullptr, 60, &reg);
    if (rid > 0 && eXosip_register_send_register(rid, reg) != 0) rid = -1;
    eXosip_unlock();
    return rid;
}

// Runs the command inside the namespace; true only when it exits with status 0 within 10 seconds.
bool InNetns(const NamedNetns& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns.name()});
    return RunCommand(argv, 10s) == 0;
}

TEST(NatEndToEnd, PublicAddressGoesOnlyToOutsidePeers) {
    for (const char* program : {"stund", "nft", "sipp"}) {
        ASSERT_TRUE(HaveProgram(program)) << program << " is needed";
    }
    // The pid makes the namespace names unique, so runs in parallel do not collide.
    std::string tag = std::to_string(::getpid());
    NamedNetns lan("tvlan" + tag), router("tvrtr" + tag), wan("tvwan" + tag);
    if (!lan.ok() || !router.ok() || !wan.ok()) GTEST_SKIP() << "network namespaces unavailable";

    // The veth peers are created straight into lan and wan, leaving the router with in0 on the LAN
    // and out0 toward the outside.
    ASSERT_TRUE(router.Ip(
        {"link", "add", "in0", "type", "veth", "peer", "name", "lan0", "netns", lan.name()}));
    ASSERT_TRUE(router.Ip(
        {"link", "add", "out0", "type", "veth", "peer", "name", "wan0", "netns", wan.name()}));
    ASSERT_TRUE(router.Ip({"addr", "add", "192.168.77.1/24", "dev", "in0"}));
    ASSERT_TRUE(router.Ip({"addr", "add", "100.64.77.1/24", "dev", "out0"}));
    ASSERT_TRUE(router.Ip({"link", "set", "in0", "up"}));
    ASSERT_TRUE(router.Ip({"link", "set", "out0", "up"}));
    ASSERT_TRUE(lan.Ip({"addr", "add", "192.168.77.2/24", "dev", "lan0"}));
    ASSERT_TRUE(lan.Ip({"link", "set", "lan0", "up"}));
    ASSERT_TRUE(lan.Ip({"route", "add", "default", "via", "192.168.77.1"}));
    ASSERT_TRUE(wan.Ip({"addr", "add", "100.64.77.2/24", "dev", "wan0"}));
    // A second wan address gives stund its alternate address.
    ASSERT_TRUE(wan.Ip({"addr", "add", "100.64.77.3/24", "dev", "wan0"}));
    ASSERT_TRUE(wan.Ip({"link", "set", "wan0", "up"}));
    ASSERT_TRUE(InNetns(router, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
    ASSERT_TRUE(InNetns(router, {"nft",
                                 "add table ip nat; add chain ip nat post { type nat hook "
                                 "postrouting priority 100; }; add rule ip nat post oifname "
                                 "out0 masquerade"}))
        << "the kernel refuses nftables masquerading";

    TempDir dir;
    const int port = 3478;  // the wan namespace is the test's own: no one else uses the port
    Process::Options options;
    options.logFile = dir / "stund.log";
    // -h and -a give the primary and alternate addresses, -p and -o the primary and alternate
    // ports.
    Process stund({"ip", "netns", "exec", wan.name(), "stund", "-h", "100.64.77.2", "-a",
                   "100.64.77.3", "-p", std::to_string(port), "-o", std::to_string(port + 1)},
                  options);
    // The alternate port being bound is taken as stund being ready; the log is printed if it never
    // is.
    ASSERT_TRUE(WaitFor([&] { return ProcessBoundUdp(stund.pid(), port + 1); }, 10s))
        << ReadFile(dir / "stund.log");

    auto outsideRegistrar = Registrar(wan, "100.64.77.2", dir, "outside");
    auto insideRegistrar = Registrar(router, "192.168.77.1", dir, "inside");
    // Both registrars must be listening before the stack sends anything.
    ASSERT_TRUE(WaitFor(
        [&] {
            return ProcessBoundUdp(outsideRegistrar->pid(), 5060) &&
                   ProcessBoundUdp(insideRegistrar->pid(), 5060);
        },
        10s));

    // The engine's start-up order: stack, listening socket, then discovery.
    engine_install_address_hooks();
    // This entry is set before eXosip_init so that the check after it can show the installed init
    // hook clears the table.
    stun_address_table[3] = {1, 1};  // left from an earlier start
    // Entering lan first makes the stack's sockets, the discovery and every route lookup below run
    // from the LAN side.
    ASSERT_TRUE(lan.Enter());
    ASSERT_EQ(eXosip_init(), 0);
    bool cleared = stun_address_table[3].local_addr == 0 && stun_address_table[3].public_addr == 0;
    EXPECT_EQ(eXosip_listen_addr(IPPROTO_UDP, "0.0.0.0", 0, AF_INET, 0), 0);
    // Discovery runs against the STUN server in wan and returns the number of interfaces it
    // recorded, expected to be 1.
    int interfaces = stun_discover_public_addresses("100.64.77.2");
    // The outside registrar sees the request through the masquerade, while the inside one is
    // reached straight from the LAN.
    EXPECT_GT(Register("100.64.77.2"), 0);
    EXPECT_GT(Register("192.168.77.1"), 0);
    // Each sipp stops after its one call (-m 1), so both stopping means both REGISTERs were
    // answered.
    bool answered =
        WaitFor([&] { return !outsideRegistrar->running() && !insideRegistrar->running(); }, 15s);
    // The guesses after quit still find the discovered entry, as the checks on stun_address_table
    // rely on.
    eXosip_quit();
    std::string outside = Guess("100.64.77.2");
    std::string byName = Guess("sip.example.org");
    // The router's inside address is a private destination, so the guess gives the LAN address.
    std::string inside = Guess("192.168.77.1");
    char local[64] = {};
    engine_guess_localip(AF_INET, local, sizeof local);
    lan.Leave();

    EXPECT_TRUE(cleared);
    EXPECT_TRUE(answered);
    std::string outsideLog = ReadFile(dir / "outside.msg");
    std::string insideLog = ReadFile(dir / "inside.msg");
    // The outside peer sees only the router's public address in Via and Contact, never the LAN
    // address.
    EXPECT_THAT(outsideLog, testing::HasSubstr("Via: SIP/2.0/UDP 100.64.77.1:"));
    EXPECT_THAT(outsideLog, testing::HasSubstr("Contact: <sip:alice@100.64.77.1:"));
    EXPECT_THAT(outsideLog, testing::Not(testing::HasSubstr("192.168.77.2")));
    // The inside peer sees only the LAN address, never the public one.
    EXPECT_THAT(insideLog, testing::HasSubstr("Via: SIP/2.0/UDP 192.168.77.2:"));
    EXPECT_THAT(insideLog, testing::HasSubstr("Contact: <sip:alice@192.168.77.2:"));
    EXPECT_THAT(insideLog, testing::Not(testing::HasSubstr("100.64.77.1")));

    EXPECT_EQ(interfaces, 1);
    EXPECT_EQ(stun_address_table[0].local_addr, htonl(Host("192.168.77.2")));
    EXPECT_EQ(stun_address_table[0].public_addr, Host("100.64.77.1"));
    EXPECT_EQ(outside, "100.64.77.1");
    EXPECT_EQ(byName, "100.64.77.1");
    EXPECT_EQ(inside, "192.168.77.2");
    EXPECT_STREQ(local, "192.168.77.2");
    // Leaves the table empty for any test that runs later in this process.
    stun_address_table_clear();
}

}  // namespace
