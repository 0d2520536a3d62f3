// A home network behind a masquerading router, all in namespaces of the test's own:
//   lan (192.168.77.2) -- router (192.168.77.1 | 100.64.77.1, masquerade) -- wan (100.64.77.2, .3)
// The STUN server runs in wan; discovery and the address choice run in lan.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "netns.h"
#include "telvaro/engine/address.h"
#include "telvaro/nat/stun.h"
#include "telvaro/testkit.h"

using namespace telvaro::testkit;
using telvaro::nattest::NamedNetns;

namespace {

uint32_t Host(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

std::string Guess(const char* dest) {
    char buf[128] = {};
    engine_guess_ip_for_via(AF_INET, buf, sizeof buf, dest);
    return buf;
}

// True when the process `pid` (in whatever namespace) has a UDP socket on `port`.
bool ProcessBoundUdp(pid_t pid, int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    return ReadFile("/proc/" + std::to_string(pid) + "/net/udp").find(hex) != std::string::npos;
}

bool InNetns(const NamedNetns& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns.name()});
    return RunCommand(argv, 10s) == 0;
}

TEST(NatEndToEnd, DiscoveredPublicAddressIsUsedOnlyTowardOutside) {
    if (!HaveProgram("stund") || !HaveProgram("nft")) GTEST_FAIL() << "stund and nft are needed";
    std::string tag = std::to_string(::getpid());
    NamedNetns lan("tvlan" + tag), router("tvrtr" + tag), wan("tvwan" + tag);
    if (!lan.ok() || !router.ok() || !wan.ok()) GTEST_SKIP() << "network namespaces unavailable";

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
    Process stund({"ip", "netns", "exec", wan.name(), "stund", "-h", "100.64.77.2", "-a",
                   "100.64.77.3", "-p", std::to_string(port), "-o", std::to_string(port + 1)},
                  options);
    ASSERT_TRUE(WaitFor([&] { return ProcessBoundUdp(stund.pid(), port + 1); }, 10s))
        << ReadFile(dir / "stund.log");

    ASSERT_TRUE(lan.Enter());
    stun_address_table_clear();
    int interfaces = stun_discover_public_addresses("100.64.77.2");
    std::string outside = Guess("100.64.77.2");
    std::string byName = Guess("sip.example.org");
    std::string inside = Guess("192.168.77.1");
    char local[64] = {};
    engine_guess_localip(AF_INET, local, sizeof local);
    lan.Leave();

    EXPECT_EQ(interfaces, 1);
    EXPECT_EQ(stun_address_table[0].local_addr, htonl(Host("192.168.77.2")));
    EXPECT_EQ(stun_address_table[0].public_addr, Host("100.64.77.1"));
    EXPECT_EQ(outside, "100.64.77.1");
    EXPECT_EQ(byName, "100.64.77.1");
    EXPECT_EQ(inside, "192.168.77.2");
    EXPECT_STREQ(local, "192.168.77.2");
    stun_address_table_clear();
}

}  // namespace
