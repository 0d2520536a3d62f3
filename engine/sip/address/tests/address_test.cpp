/*
 * Tests the choice of Via address inside a private network namespace. An outside destination gets
 * the public address of the first STUN entry for this interface that has one. Private, link-local,
 * loopback, empty and null destinations get the interface's own address. The STUN table is cleared
 * before and after each test. Further tests cover the route lookup, the loopback fallback when no
 * route exists, and the text form of socket addresses.
 */
#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "telvaro/engine/sip/address/address.h"
#include "telvaro/nat/stun.h"
#include "telvaro/platform/log.h"
#include "telvaro/testkit/netns.h"

using telvaro::nattest::Ip;
using telvaro::nattest::PrivateNetns;

namespace {

// Network byte order, the order that local_addr holds; text that fails to parse leaves the zeroed
// address, so the result is 0.
uint32_t Net(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}
// Host byte order, the order that public_addr holds.
uint32_t Host(const char* text) {
    return ntohl(Net(text));
}

struct Guess {
    int result;
    std::string text;
};
// The buffer is filled with 'x' and ended at its last byte, so a call that writes nothing reads
// back as x's; the guess is offered only 49 bytes of it.
Guess GuessToward(const char* dest, int family = AF_INET) {
    char buf[256];
    std::memset(buf, 'x', sizeof buf);
    buf[255] = 0;
    int r = engine_guess_ip_for_via(family, buf, 49, dest);
    return {r, buf};
}

class AddressTest : public testing::Test {
  protected:
    // Skips when no private namespace can be made; the clear keeps entries left by another test
    // from counting.
    void SetUp() override {
        if (!netns_.ok()) GTEST_SKIP() << netns_.error();
        stun_address_table_clear();
    }
    void TearDown() override { stun_address_table_clear(); }
    // One LAN interface, 192.168.50.2, holding the default route.
    void Lan() {
        // A veth pair with both ends up, and a default route through the subnet's gateway, so a
        // route lookup toward any outside address picks tvl0.
        ASSERT_TRUE(Ip({"link", "add", "tvl0", "type", "veth", "peer", "name", "tvl1"}));
        ASSERT_TRUE(Ip({"addr", "add", "192.168.50.2/24", "dev", "tvl0"}));
        ASSERT_TRUE(Ip({"link", "set", "tvl0", "up"}));
        ASSERT_TRUE(Ip({"link", "set", "tvl1", "up"}));
        ASSERT_TRUE(Ip({"route", "add", "default", "via", "192.168.50.1"}));
    }
    PrivateNetns netns_;
};

TEST_F(AddressTest, PublicAddressOnlyTowardOutsideDestinations) {
    Lan();
    stun_address_table[0] = {Net("10.1.1.1"), Host("100.64.1.1")};
    stun_address_table[1] = {Net("192.168.50.2"), 0};  // a first entry without NAT is passed over
    stun_address_table[2] = {Net("192.168.50.2"), Host("100.0.7.0")};
    stun_address_table[3] = {Net("192.168.50.2"), Host("100.64.9.9")};
    struct Case {
        const char* dest;
        const char* address;
    } cases[] = {
        {"100.64.200.1", "100.0.7.0"},
        {"sip.example.org", "100.0.7.0"},
        {"192.168.50.9", "192.168.50.2"},
        {"10.20.30.40", "192.168.50.2"},
        {"172.20.0.1", "192.168.50.2"},
        {"169.254.1.1", "192.168.50.2"},
        {"172.32.0.1", "100.0.7.0"},
        {"127.0.0.1", "192.168.50.2"},
        {"", "192.168.50.2"},
        {nullptr, "192.168.50.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest ? c.dest : "(null)");
        Guess g = GuessToward(c.dest);
        EXPECT_EQ(g.result, 0);
        EXPECT_EQ(g.text, c.address);
    }
    char buf[128];
    // The plain local guess gives the interface address even though the table holds public
    // entries.
    EXPECT_EQ(engine_guess_localip(AF_INET, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "192.168.50.2");

    // With the table empty, even an outside destination gets the interface address.
    stun_address_table_clear();
    EXPECT_EQ(GuessToward("100.64.200.1").text, "192.168.50.2");
}

TEST_F(AddressTest, RouteLookup) {
    Lan();
    char buf[64];
    // Returns 1 with the source address of the route toward a public address or a name, and 0 for
    // loopback and empty destinations.
    EXPECT_EQ(route_lookup_ifaddr(buf, sizeof buf, "100.64.200.1"), 1);
    EXPECT_STREQ(buf, "192.168.50.2");
    EXPECT_EQ(route_lookup_ifaddr(buf, sizeof buf, "sip.example.org"), 1);
    EXPECT_STREQ(buf, "192.168.50.2");
    EXPECT_EQ(route_lookup_ifaddr(buf, sizeof buf, "127.0.0.2"), 0);
    EXPECT_EQ(route_lookup_ifaddr(buf, sizeof buf, ""), 0);
    // The text is cut to the buffer, never written past it.
    char small[8];
    EXPECT_EQ(route_lookup_ifaddr(small, sizeof small, "100.64.200.1"), 1);
    // Eight bytes hold seven characters and the terminator.
    EXPECT_STREQ(small, "192.168");
}

TEST_F(AddressTest, NoRouteFallsBackToLoopback) {
    // There is no Lan() call here, so the namespace has no route and every lookup fails.
    telvaro::log::Capture capture;
    Guess outside = GuessToward("100.64.200.1");
    Guess none = GuessToward("");
    // AF_INET6 returns -1 without touching the buffer.
    Guess v6 = GuessToward("", AF_INET6);
    std::string log;
    for (const std::string& line : capture.Lines(telvaro::log::Category::Net)) log += line + "\n";
    EXPECT_EQ(outside.result, -1);
    EXPECT_EQ(outside.text, "127.0.0.1");
    EXPECT_EQ(none.result, -1);
    EXPECT_EQ(none.text, "127.0.0.1");
    EXPECT_EQ(v6.result, -1);
    EXPECT_EQ(v6.text[0], 'x');  // nothing written
    // The failed connect of the route lookup is logged in the Net category.
    EXPECT_THAT(log, testing::HasSubstr("DEBUG: [get_output_if] connect"));
}

// AF_INET gives the dotted address; another family gives an error text that names its family
// number and length instead of an address.
TEST(SockNtop, Texts) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = Net("10.0.0.7");
    EXPECT_STREQ(sock_ntop_host(reinterpret_cast<sockaddr*>(&in), sizeof in), "10.0.0.7");
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    EXPECT_STREQ(sock_ntop_host(reinterpret_cast<sockaddr*>(&in6), sizeof in6),
                 "sock_ntop_host: unknown AF_xxx: 10, len 28");
}

}  // namespace
