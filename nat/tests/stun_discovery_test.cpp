/*
 * Tests STUN NAT discovery against a UDP server on loopback that a test scripts. ScriptedServer
 * parses each request on its own thread and sends back the datagrams the test's answer function
 * returns; Reply and Encode build those datagrams from the request so that the transaction id
 * matches. RunNatType drives stunNatType against the server, times it and reads the public address
 * back from the source argument. NatTest skips each test when its PrivateNetns member is not ok.
 * The tests cover server-name parsing, how answers are classified, deadlines under silence and
 * flooding, descriptor leaks, busy ports, real servers, interface listing and the address table.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telvaro/nat/stun.h"
#include "telvaro/testkit/netns.h"
#include "telvaro/testkit/testkit.h"

using namespace telvaro::testkit;
using telvaro::nattest::Ip;
using telvaro::nattest::PrivateNetns;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kPublic = 0x64400009;  // 100.64.0.9: exists nowhere in the test's namespace

uint32_t ParseIp(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

// A STUN server on 127.0.0.1 whose answers a test scripts: for each request it receives, `answer`
// returns the datagrams to send back to the request's source.
class ScriptedServer {
  public:
    // Both the message and the source address are filled by Run; `from` is in host byte order.
    struct Request {
        StunMessage msg;
        StunAddress4 from;
    };
    using Answer = std::function<std::vector<std::string>(const Request&)>;

    // Binding port 0 lets the kernel pick a free port, read back with getsockname; port_ stays 0
    // when either call fails. The thread starts last, so Run sees fd_ and answer_ already set.
    explicit ScriptedServer(Answer answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
        thread_ = std::thread([this] { Run(); });
    }
    // Run checks stop_ on every turn, so join returns after at most one 20 ms poll. The descriptor
    // is closed only after the join, so the thread never uses a closed fd.
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    StunAddress4 address() const { return {port_, kLoopback}; }
    // Counts only datagrams that parsed as STUN messages.
    int requests() const { return requests_; }
    // After the first request, sends junk to its source every millisecond.
    void Flood() { flood_ = true; }

  private:
    void SendTo(const std::string& bytes, const StunAddress4& to) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to.port);
        a.sin_addr.s_addr = htonl(to.addr);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The loop ends on stop_ or after 30 s. `client` is the source of the first parsed request and
    // is the target of any flood.
    void Run() {
        StunAddress4 client;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            // While flooding with a known client the poll does not wait: each idle turn sends junk
            // and then sleeps 1 ms. Otherwise a turn waits up to 20 ms for a request.
            if (::poll(&p, 1, flood_ && client.port ? 0 : 20) > 0) {
                char buf[2048];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n =
                    ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                Request req;
                req.from = {ntohs(from.sin_port), ntohl(from.sin_addr.s_addr)};
                // Datagrams that fail to parse are neither counted nor answered, and they do not
                // set the client.
                if (n <= 0 || !stunParseMessage(buf, static_cast<unsigned>(n), req.msg)) continue;
                ++requests_;
                if (!client.port) client = req.from;
                for (const std::string& out : answer_(req)) SendTo(out, req.from);
            } else if (flood_ && client.port) {
                SendTo(std::string(28, 'x'), client);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // answer_ runs on the server thread, so any state it captures is touched from there.
    Answer answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // Atomic because the test thread sets stop_ and flood_ and reads requests_ while Run is using
    // them.
    std::atomic<bool> stop_{false}, flood_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// One scripted answer. breakId flips the last id byte, so only the first 15 id bytes match the
// request.
struct Reply {
    uint16_t type;
    bool mapped;
    StunAddress4 mappedAddress;  // port 0: the request's source port
    bool breakId;
};
Reply Ok(StunAddress4 mapped) {
    return {BindResponseMsg, true, mapped, false};
}
Reply Error(StunAddress4 mapped) {
    return {BindErrorResponseMsg, true, mapped, false};
}
Reply Forged(StunAddress4 mapped) {
    return {BindResponseMsg, true, mapped, true};
}
Reply NoMapped() {
    return {BindResponseMsg, false, {}, false};
}
using Replies = std::vector<Reply>;

// The request's header is copied so that the transaction id matches; only the type is replaced. A
// mapped port of 0 becomes the request's source port: Ok({0, kPublic}) sent to a request from port
// 40000 maps it to kPublic:40000. Family 1 is IPv4 in STUN.
std::string Encode(const ScriptedServer::Request& req, const Reply& r) {
    StunMessage m;
    m.msgHdr = req.msg.msgHdr;
    m.msgHdr.msgType = r.type;
    if (r.breakId) m.msgHdr.id[15] ^= 0xFF;
    m.hasMappedAddress = r.mapped;
    m.mappedAddress.family = 1;
    m.mappedAddress.ipv4 = r.mappedAddress;
    if (m.mappedAddress.ipv4.port == 0) m.mappedAddress.ipv4.port = req.from.port;
    char buf[2048];
    return std::string(buf, stunEncodeMessage(m, buf, sizeof buf));
}

// The test number a request carries in its first id byte.
int TestOf(const ScriptedServer::Request& req) {
    return req.msg.msgHdr.id[0];
}

// publicAddr is what stunNatType leaves in the source argument, and seconds is the wall time of
// the call.
struct NatResult {
    StunNatType type;
    uint32_t publicAddr;
    bool preservePort;
    bool hairpin;
    double seconds;
};

// `source` goes in as the interface address and port and comes out holding what stunNatType wrote.
// The tests expect 0 for open and blocked results, and the interface's own address when it fails.
NatResult RunNatType(const StunAddress4& server, int port = 0, uint32_t interfaceIp = kLoopback) {
    StunAddress4 source{static_cast<uint16_t>(port), interfaceIp};
    NatResult r{};
    auto start = std::chrono::steady_clock::now();
    r.type = stunNatType(server, &r.preservePort, &r.hairpin, port, &source);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.publicAddr = source.addr;
    return r;
}

class NatTest : public testing::Test {
  protected:
    void SetUp() override {
        // A test skips rather than fails when the PrivateNetns member cannot be set up.
        if (!netns_.ok()) GTEST_SKIP() << netns_.error();
    }
    PrivateNetns netns_;
};

// The table expects port 3478 when no port is given or the port has trailing junk, rejects ports
// 80 and 65535 and empty input, and leaves 65535 in the port after each rejection.
TEST(StunServerName, HostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1", true, 3478},       {"127.0.0.1:3479", true, 3479},
        {"127.0.0.1:5000x", true, 3478}, {"localhost:40000", true, 40000},
        {"127.0.0.1:80", false, 65535},  {"127.0.0.1:65535", false, 65535},
        {"127.0.0.1:", false, 65535},    {"", false, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StunAddress4 a;
        // The parser's messages to standard error are swallowed so they do not clutter test
        // output.
        testing::internal::CaptureStderr();
        EXPECT_EQ(stunParseServerName(c.text, a), c.ok);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(a.port, c.port);
        if (c.ok) {
            EXPECT_EQ(a.addr, kLoopback);
        }
    }
    StunAddress4 a;
    EXPECT_FALSE(stunParseServerName(std::string(600, 'a').c_str(), a));
}

// Answers as a scripted server sees them, and what the test makes of them.
TEST_F(NatTest, AnswersThatCountAndAnswersThatDoNot) {
    // Port 0 makes Encode echo the request's own source port, so the mapping looks
    // port-preserving.
    const StunAddress4 nat{0, kPublic};
    struct Case {
        const char* name;
        std::function<std::vector<Reply>(int test)> replies;
        StunNatType type;
        uint32_t publicAddr;
    } cases[] = {
        {"behind NAT, only test 1 answered",
         [&](int t) { return t == 1 ? Replies{Ok(nat)} : Replies{}; }, StunTypePortDependedFilter,
         kPublic},
        {"behind NAT, change of port answered",
         [&](int t) { return t == 1 || t == 3 ? Replies{Ok(nat)} : Replies{}; },
         StunTypeDependentFilter, kPublic},
        {"behind NAT, every change answered", [&](int) { return Replies{Ok(nat)}; },
         StunTypeIndependentFilter, kPublic},
        {"own address, change of address answered",
         [&](int) {
             // A mapping equal to the client's own loopback source means there is no NAT. With
             // every test answered this is Open, and publicAddr is 0.
             return Replies{Ok({0, kLoopback})};
         },
         StunTypeOpen, 0},
        {"own address, no change answered",
         [&](int t) {
             return t == 1 ? Replies{Ok({0, kLoopback})} : Replies{};
         },
         StunTypeFirewall, 0},
        {"error answers", [&](int) { return Replies{Error(nat)}; }, StunTypeBlocked, 0},
        {"only the first id byte matches", [&](int) { return Replies{Forged(nat)}; },
         StunTypeBlocked, 0},
        {"no mapped address", [&](int) { return Replies{NoMapped()}; }, StunTypeBlocked, 0},
        {"mapped 0.0.0.0",
         [&](int) {
             return Replies{Ok({1000, 0})};
         },
         StunTypeBlocked, 0},
        {"mapped multicast",
         [&](int) {
             return Replies{Ok({1000, ParseIp("239.1.2.3")})};
         },
         StunTypeBlocked, 0},
        {"a forged answer before the real one",
         [&](int) {
             // A forged datagram arriving first must not end the wait: the matching reply right
             // after it still decides the result.
             return Replies{Forged({1000, ParseIp("100.64.6.6")}), Ok(nat)};
         },
         StunTypeIndependentFilter, kPublic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case, so request counts and the remembered client do not carry over.
        ScriptedServer server([&](const ScriptedServer::Request& req) {
            std::vector<std::string> out;
            for (const Reply& r : c.replies(TestOf(req))) out.push_back(Encode(req, r));
            return out;
        });
        testing::internal::CaptureStderr();
        NatResult r = RunNatType(server.address());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.publicAddr, c.publicAddr);
    }
}

TEST_F(NatTest, SecondAddressSeeingAnotherMappingMeansDependentMapping) {
    // The changed address names this same server, which answers test 10 from another mapping.
    ScriptedServer server([](const ScriptedServer::Request& req) {
        StunMessage m;
        m.msgHdr = req.msg.msgHdr;
        m.msgHdr.msgType = BindResponseMsg;
        m.hasMappedAddress = true;
        m.mappedAddress.family = 1;
        // Test 10 sees port 999 and all the others see 1000, so the second address sees another
        // mapping. Neither port is the request's source port, so preservePort is false.
        m.mappedAddress.ipv4 = {static_cast<uint16_t>(TestOf(req) == 10 ? 999 : 1000), kPublic};
        m.hasChangedAddress = true;
        m.changedAddress.family = 1;
        m.changedAddress.ipv4 = {1, kLoopback};
        char buf[2048];
        return std::vector<std::string>{std::string(buf, stunEncodeMessage(m, buf, sizeof buf))};
    });
    testing::internal::CaptureStderr();
    NatResult r = RunNatType(server.address());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.type, StunTypeDependentMapping);
    EXPECT_EQ(r.publicAddr, kPublic);
    EXPECT_FALSE(r.preservePort);
}

TEST_F(NatTest, SilentServerAndPacketStormBothEndInTime) {
    {
        ScriptedServer silent(
            [](const ScriptedServer::Request&) { return std::vector<std::string>{}; });
        NatResult r = RunNatType(silent.address());
        EXPECT_EQ(r.type, StunTypeBlocked);
        EXPECT_EQ(r.publicAddr, 0u);
        // Seven rounds: every request of the round-robin went out seven times.
        EXPECT_EQ(silent.requests(), 7 * 3);
    }
    {
        ScriptedServer storm(
            [](const ScriptedServer::Request&) { return std::vector<std::string>{}; });
        // The flood begins only once the first request has set Run's client.
        storm.Flood();
        testing::internal::CaptureStderr();
        NatResult r = RunNatType(storm.address());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.type, StunTypeBlocked);
        // The storm lasts 30 s; without a deadline the test would wait for its end.
        EXPECT_LT(r.seconds, 10.0);
    }
}

// Both counts are taken the same way, so any descriptor the directory iteration itself holds
// cancels out.
int OpenFds() {
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// Three paths: a normal answer, an interface address not on this host, and a server at port 0.
// Each must release its sockets.
TEST_F(NatTest, SocketsAreClosedOnEveryPath) {
    ScriptedServer server([](const ScriptedServer::Request& req) {
        return std::vector<std::string>{Encode(req, Ok({0, kPublic}))};
    });
    int before = OpenFds();
    testing::internal::CaptureStderr();
    NatResult answered = RunNatType(server.address());
    NatResult foreign = RunNatType(server.address(), 0, ParseIp("10.99.99.99"));
    NatResult badServer = RunNatType({0, kLoopback});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(OpenFds(), before);
    EXPECT_EQ(answered.type, StunTypeIndependentFilter);
    // No socket on that interface: the entry keeps the interface's own address.
    EXPECT_EQ(foreign.type, StunTypeFailure);
    EXPECT_EQ(foreign.publicAddr, ParseIp("10.99.99.99"));
    EXPECT_EQ(badServer.type, StunTypeFailure);
}

// `holder` keeps the requested port bound until after the run, so stunNatType has to use another
// port.
TEST_F(NatTest, BusyPortIsReplacedByAnother) {
    int busy = FreeUdpPort();
    int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(busy));
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    ScriptedServer server([](const ScriptedServer::Request& req) {
        return std::vector<std::string>{Encode(req, Ok({0, kPublic}))};
    });
    testing::internal::CaptureStderr();
    NatResult r = RunNatType(server.address(), busy);
    testing::internal::GetCapturedStderr();
    ::close(holder);
    EXPECT_EQ(r.publicAddr, kPublic);
    EXPECT_EQ(r.type, StunTypeIndependentFilter);
    EXPECT_TRUE(r.preservePort);  // compared with the port actually used
}

// Real STUN servers on two loopback addresses: from loopback the mapping is our own address.
TEST_F(NatTest, RealServersSeeAnOpenInterface) {
    // Each server listens on two addresses and two ports (port and port+1), which the
    // changed-address tests need; the wait below checks both ports.
    struct Server {
        const char* program;
        std::function<std::vector<std::string>(int port, const fs::path& dir)> argv;
    } servers[] = {
        {"stund",
         [](int port, const fs::path&) {
             return std::vector<std::string>{"stund",
                                             "-h",
                                             "127.0.0.1",
                                             "-a",
                                             "127.0.0.2",
                                             "-p",
                                             std::to_string(port),
                                             "-o",
                                             std::to_string(port + 1)};
         }},
        {"turnserver",
         [](int port, const fs::path& dir) {
             return std::vector<std::string>{"turnserver",
                                             "-n",
                                             "--stun-only",
                                             "--no-auth",
                                             "--no-tls",
                                             "--no-dtls",
                                             "--no-cli",
                                             "-L",
                                             "127.0.0.1",
                                             "-L",
                                             "127.0.0.2",
                                             "-p",
                                             std::to_string(port),
                                             "--alt-listening-port",
                                             std::to_string(port + 1),
                                             "--pidfile",
                                             (dir / "turn.pid").string(),
                                             "--log-file",
                                             "stdout",
                                             "--userdb",
                                             (dir / "turn.db").string()};
         }},
    };
    for (const Server& s : servers) {
        SCOPED_TRACE(s.program);
        // A missing program counts as a failure, not a skip.
        if (!HaveProgram(s.program)) {
            ADD_FAILURE() << s.program << " is not installed";
            continue;
        }
        TempDir dir;
        int port = FreeUdpPort();
        Process::Options options;
        options.logFile = dir / "server.log";
        Process server(s.argv(port, dir.path()), options);
        ASSERT_TRUE(WaitFor([&] { return UdpPortBound(port) && UdpPortBound(port + 1); }, 10s))
            << ReadFile(dir / "server.log");
        // From loopback a server sees the client's own address and port, hence Open, no public
        // address, a preserved port and hairpin.
        NatResult r = RunNatType({static_cast<uint16_t>(port), kLoopback});
        EXPECT_EQ(r.type, StunTypeOpen);
        EXPECT_EQ(r.publicAddr, 0u);
        EXPECT_TRUE(r.preservePort);
        EXPECT_TRUE(r.hairpin);
    }
}

TEST_F(NatTest, InterfacesAreListedOnceWithoutLoopbackAtMostTen) {
    ASSERT_TRUE(Ip({"link", "add", "tvn0", "type", "veth", "peer", "name", "tvn1"}));
    for (int i = 1; i <= 12; ++i) {
        ASSERT_TRUE(Ip({"addr", "add", "10.77.0." + std::to_string(i) + "/24", "dev", "tvn0"}));
    }
    ASSERT_TRUE(Ip({"addr", "add", "10.77.0.1/32", "dev", "tvn1"}));  // the same address again
    ASSERT_TRUE(Ip({"link", "set", "tvn0", "up"}));

    uint32_t list[20];
    ASSERT_EQ(stunFindLocalInterfaces(list, 20), 12);
    ASSERT_EQ(stunFindLocalInterfaces(list, 10), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(list[i], ParseIp("10.77.0.1") + i);
    EXPECT_EQ(stunFindLocalInterfaces(list, 0), 0);
}

TEST_F(NatTest, DiscoveryFillsTheAddressTable) {
    ASSERT_TRUE(Ip({"link", "add", "tvn0", "type", "veth", "peer", "name", "tvn1"}));
    ASSERT_TRUE(Ip({"addr", "add", "10.77.0.1/24", "dev", "tvn0"}));
    ASSERT_TRUE(Ip({"addr", "add", "10.77.1.1/24", "dev", "tvn1"}));
    // The first interface sits behind a NAT, the second is seen as itself.
    ScriptedServer server([](const ScriptedServer::Request& req) {
        uint32_t mapped = req.from.addr == ParseIp("10.77.0.1") ? kPublic : req.from.addr;
        return std::vector<std::string>{Encode(req, Ok({0, mapped}))};
    });
    std::string text = "127.0.0.1:" + std::to_string(server.address().port);

    stun_address_table_clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(stun_discover_public_addresses(text.c_str()), 2);
    testing::internal::GetCapturedStderr();
    // Entries follow the system's interface order; find each by its address.
    auto publicOf = [](const char* local) -> std::optional<uint32_t> {
        for (const auto& e : stun_address_table) {
            // local_addr is compared in network byte order, hence the htonl.
            if (e.local_addr == htonl(ParseIp(local))) return e.public_addr;
        }
        return std::nullopt;
    };
    EXPECT_EQ(publicOf("10.77.0.1"), kPublic);
    EXPECT_EQ(publicOf("10.77.1.1"), 0u);
    // The slot after the two filled entries stays zeroed.
    EXPECT_EQ(stun_address_table[2].local_addr, 0u);

    stun_address_table_clear();
    testing::internal::CaptureStderr();
    // Port 80 is rejected as in the name test, so discovery returns 0, logs the message and leaves
    // every public address at 0.
    EXPECT_EQ(stun_discover_public_addresses("127.0.0.1:80"), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("127.0.0.1:80 is not a valid host name"));
    for (const auto& e : stun_address_table) EXPECT_EQ(e.public_addr, 0u);
}

}  // namespace
