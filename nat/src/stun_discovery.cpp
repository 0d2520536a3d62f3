/*
 * Classifies the NAT between each local IPv4 interface and a STUN server, and records each
 * interface's public address in stun_address_table. stun_discover_public_addresses finds the
 * interfaces, resolves the server and calls stunNatType once per interface. stunNatType opens two
 * adjacent UDP ports, then alternates between polling for replies and resending every probe still
 * unanswered; the probes are built by stunBuildTest and sent through stunSendTest. The Test1
 * answer unlocks the follow-up probes: the server's alternate IP and a hairpin probe to our own
 * mapped address. The set of answered probes, plus a bind test on the mapped address, decides the
 * result.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "telvaro/nat/stun.h"
#include "telvaro/platform/log.h"

using telvaro::log::Category;
using telvaro::log::Level;

// One entry per local interface, filled in interface order by stun_discover_public_addresses;
// entries past the interface count it returns are not touched.
StunAddressEntry stun_address_table[STUN_ADDRESS_TABLE_SIZE];

void stun_address_table_clear() {
    for (auto& e : stun_address_table) e = {0, 0};
}

namespace {

using Clock = std::chrono::steady_clock;

// A packet stream (or a server that keeps answering) must not hold the engine start-up: the
// whole test of one interface ends here, a margin above its normal ~2.2 s worst case.
constexpr auto kTestDeadline = std::chrono::milliseconds(3000);
// After a reset the first poll does not wait, so the loop gives up after six 150 ms waits (about
// 0.9 s) with no packet, plus the 10 ms pause after each probe sent.
constexpr int kRoundWaitMs = 150;
constexpr int kSilentRounds = 7;
// Tries at finding two free adjacent ports; the last try skips the PortFree check and binds
// directly, so its own error decides the outcome.
constexpr int kPortAttempts = 10;

// Whether `port` can be bound on the interface, asked without a word in the log: a busy port is
// passed over for another, which is no failure to report.
bool PortFree(int port, uint32_t interfaceIp) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return true;  // openPort reports it
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = interfaceIp != 0 ? htonl(interfaceIp) : htonl(INADDR_ANY);
    // Only EADDRINUSE counts as busy; any other bind error reports the port free, so openPort
    // meets that error and logs it. The probe socket is closed again, so a free answer reserves
    // nothing.
    const bool busy =
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return !busy;
}

// Owns one file descriptor and closes it on destruction, with -1 meaning none. Move assignment
// swaps, so the descriptor held before ends up in the moved-from temporary and is closed when that
// temporary dies; for example, s1 = Socket() closes s1's port at once.
class Socket {
  public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// An answer can only be trusted to carry our public address when it is a unicast address that
// someone could reach us on; a loopback address is plausible only from a server on loopback.
bool usableMappedAddress(uint32_t addr, uint32_t serverAddr) {
    uint32_t first = addr >> 24;
    // A first octet of 0, or of 224 and above, is rejected; for example, 0xE0000001 gives 224 and
    // fails, while 0x0A000001 gives 10 and passes.
    if (first == 0 || first >= 224) return false;
    if (first == 127) return (serverAddr >> 24) == 127;
    return true;
}

// Indices into the request and answered arrays; kTestNumbers maps each index to the test number
// stunBuildTest takes, so kTest10 builds test 10.
enum Test { kTest1, kTest2, kTest3, kTest10, kTest11, kTestCount };
constexpr int kTestNumbers[kTestCount] = {1, 2, 3, 10, 11};

}  // namespace

// Tests 2 and 4 ask the server to answer from its other IP, test 3 from its other port, and tests
// 1, 5, 10 and 11 ask for no change. Any other number logs and aborts the process, so callers must
// pass one of these. The test number is also handed to stunBuildReqSimple as its last argument.
void stunBuildTest(StunMessage* request, const StunAtrString& username, int testNum) {
    bool changePort = false;
    bool changeIp = false;
    switch (testNum) {
        case 1:
        case 5:
        case 10:
        case 11:
            break;
        case 2:
        case 4:
            changeIp = true;
            break;
        case 3:
            changePort = true;
            break;
        default:
            telvaro::log::Format(Level::Error, Category::Nat, "Test %d is unkown", testNum);
            std::abort();
    }
    stunBuildReqSimple(request, username, changePort, changeIp, static_cast<unsigned>(testNum));
}

// Encodes and sends one probe, then sleeps 10 ms so consecutive probes are paced. An encoding
// result of 0 sends nothing, and the send result is ignored; the caller's loop resends whatever
// stays unanswered.
void stunSendTest(int myFd, const StunAddress4& dest, const StunMessage& request) {
    char buf[2048];
    unsigned int len = stunEncodeMessage(request, buf, sizeof buf);
    if (len > 0) sendMessage(myFd, buf, static_cast<int>(len), dest.addr, dest.port);
    ::usleep(10 * 1000);
}

// Returns the NAT class for the interface whose host-order address is in sAddr->addr (0 for any).
// On a completed test, sAddr holds the mapped port, plus the mapped address when behind NAT or
// address 0 when not. A port of 0 picks a random one; port serves Test1, Test10 and Test11, and
// port+1 serves Test2 and Test3.
StunNatType stunNatType(const StunAddress4& dest, bool* preservePort, bool* hairpin, int port,
                        StunAddress4* sAddr) {
    // Cleared first so every early return leaves them false.
    if (hairpin) *hairpin = false;
    if (preservePort) *preservePort = false;
    if (dest.addr == 0 || dest.port == 0 || sAddr == nullptr) return StunTypeFailure;
    uint32_t interfaceIp = sAddr->addr;

    Socket s1, s2;
    if (port == 0) port = stunRandomPort();
    for (int attempt = 0;; ++attempt) {
        // On all but the last attempt both ports are checked quietly first, and a busy pair is
        // swapped for a new random port without a bind warning; for example, with port 20000 busy
        // the loop just draws another.
        if (attempt + 1 < kPortAttempts &&
            !(PortFree(port, interfaceIp) && PortFree(port + 1, interfaceIp))) {
            port = stunRandomPort();
            continue;
        }
        s1 = Socket(openPort(static_cast<unsigned short>(port), interfaceIp));
        // Saved because opening the second port overwrites errno, and the busy test below needs
        // the error of whichever open failed.
        int e1 = errno;
        if (s1.fd() >= 0) s2 = Socket(openPort(static_cast<unsigned short>(port + 1), interfaceIp));
        if (s1.fd() >= 0 && s2.fd() >= 0) break;
        // A busy port must not end the test: the interface would pass for one without NAT.
        bool busy = (s1.fd() < 0 ? e1 : errno) == EADDRINUSE;
        if (!busy || attempt + 1 == kPortAttempts) {
            telvaro::log::Warning(Category::Nat, "Some problem opening port/interface to send on");
            return StunTypeFailure;
        }
        // Closes the first port before a new pair is drawn; s2 holds nothing here, since it is
        // only opened after s1 succeeds and success on both breaks out.
        s1 = Socket();
        port = stunRandomPort();
    }

    // Built once so each probe keeps one transaction id across resends, and a late answer to any
    // earlier copy still matches.
    StunMessage requests[kTestCount];
    StunAtrString noUsername;
    for (int t = 0; t < kTestCount; ++t) stunBuildTest(&requests[t], noUsername, kTestNumbers[t]);

    bool answered[kTestCount] = {};
    bool mappedIpSame = true;
    StunAddress4 mapped;
    StunAddress4 testIDest = dest;
    int count = 0;
    const auto deadline = Clock::now() + kTestDeadline;

    // count holds consecutive rounds with no packet: a round with packets does not advance it, and
    // a new Test1 answer resets it to 0.
    while (count < kSilentRounds) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{s1.fd(), POLLIN, 0}, {s2.fd(), POLLIN, 0}};
        // A wait of 0 when count is 0 sends the first probes, and after Test1 the follow-ups,
        // right away instead of after 150 ms; later waits are capped by the time left before the
        // deadline.
        int waitMs = count == 0 ? 0 : static_cast<int>(std::min<long>(kRoundWaitMs, left.count()));
        int ready = ::poll(fds, 2, waitMs);
        if (ready < 0) {
            int e = errno;
            if (e == EINTR) continue;
            telvaro::log::Format(Level::Warning, Category::Nat, "Error %d %s in select", e,
                                 std::strerror(e));
            return StunTypeFailure;
        }

        if (ready > 0) {
            for (const pollfd& p : fds) {
                // POLLERR also goes to getMessage, which fails on the pending error, and that
                // descriptor is skipped.
                if (!(p.revents & (POLLIN | POLLERR))) continue;
                char msg[2048];
                int msgLen = sizeof msg;
                unsigned int fromIp = 0;
                unsigned short fromPort = 0;
                if (!getMessage(p.fd, msg, &msgLen, &fromIp, &fromPort)) continue;
                StunMessage resp;
                if (!stunParseMessage(msg, static_cast<unsigned int>(msgLen), resp)) continue;
                // The hairpin test's evidence is our own request coming back through the NAT.
                if (resp.msgHdr.msgType == BindRequestMsg &&
                    std::memcmp(resp.msgHdr.id, requests[kTest11].msgHdr.id, 16) == 0) {
                    answered[kTest11] = true;
                    if (hairpin) *hairpin = true;
                    continue;
                }
                if (resp.msgHdr.msgType != BindResponseMsg) continue;

                // Matching compares all 16 id bytes against every request; the first hit names the
                // test, and -1 (an unknown id) falls to default.
                int test = -1;
                for (int t = 0; t < kTestCount && test < 0; ++t) {
                    if (std::memcmp(resp.msgHdr.id, requests[t].msgHdr.id, 16) == 0) test = t;
                }
                switch (test) {
                    case kTest1:
                        // Only the first usable Test1 answer counts, so duplicates from resends
                        // cannot move the mapped address.
                        if (answered[kTest1]) break;
                        if (!resp.hasMappedAddress ||
                            !usableMappedAddress(resp.mappedAddress.ipv4.addr, dest.addr)) {
                            break;
                        }
                        answered[kTest1] = true;
                        mapped = resp.mappedAddress.ipv4;
                        // Same port on both sides, for example local 20000 mapped to 20000, means
                        // the NAT preserved the port.
                        if (preservePort) *preservePort = mapped.port == port;
                        // Test10 goes to the server's changed IP while keeping dest.port.
                        testIDest.addr = resp.changedAddress.ipv4.addr;
                        sAddr->port = mapped.port;
                        sAddr->addr = mapped.addr;
                        // Restarts the silence count so the follow-up probes get their own full
                        // waiting time.
                        count = 0;
                        break;
                    case kTest2:
                    case kTest3:
                        // Any matching reply counts: the server answering from its other IP or
                        // port is what these probes test, so no contents are checked.
                        answered[test] = true;
                        break;
                    case kTest10:
                        if (answered[kTest10] || !resp.hasMappedAddress) break;
                        answered[kTest10] = true;
                        // A different address or port seen from the alternate server IP means the
                        // mapping depends on the destination.
                        mappedIpSame = resp.mappedAddress.ipv4.addr == mapped.addr &&
                                       resp.mappedAddress.ipv4.port == mapped.port;
                        break;
                    case kTest11:
                        answered[kTest11] = true;
                        if (hairpin) *hairpin = true;
                        break;
                    default:
                        break;  // not an answer to anything we asked
                }
            }
            continue;
        }

        ++count;
        // Each round resends only what is still unanswered; Test1, Test10 and Test11 go from the
        // first port, Test2 and Test3 from the second.
        if (!answered[kTest1]) stunSendTest(s1.fd(), dest, requests[kTest1]);
        if (answered[kTest1] && !answered[kTest10] && testIDest.addr != 0 && testIDest.port != 0) {
            stunSendTest(s1.fd(), testIDest, requests[kTest10]);
        }
        if (!answered[kTest2]) stunSendTest(s2.fd(), dest, requests[kTest2]);
        if (!answered[kTest3]) stunSendTest(s2.fd(), dest, requests[kTest3]);
        // Test11 is sent to our own mapped address; if the NAT loops it back, it arrives on s1 as
        // a request and sets hairpin above.
        if (answered[kTest1] && !answered[kTest11] && mapped.addr != 0 && mapped.port != 0) {
            stunSendTest(s1.fd(), mapped, requests[kTest11]);
        }
    }

    // When the mapped address can be bound it is one of our own: no NAT in between.
    Socket probe(openPort(0, mapped.addr));
    // Binding port 0 on the mapped address fails unless that address is on this host; openPort
    // stays quiet for EADDRNOTAVAIL, the expected failure here.
    bool behindNat = probe.fd() < 0;
    // With no NAT the public address is written as 0; the mapped port stays in sAddr->port either
    // way.
    sAddr->addr = behindNat ? mapped.addr : 0;

    // Order matters. No Test1 answer is Blocked whatever else arrived. Without NAT, a Test2 reply
    // from the other IP means Open, else Firewall. Behind NAT, a destination-dependent mapping
    // outranks the filtering results, and filtering is then judged from Test2 (other IP) to Test3
    // (other port only) to neither.
    if (!answered[kTest1]) return StunTypeBlocked;
    if (!behindNat) return answered[kTest2] ? StunTypeOpen : StunTypeFirewall;
    if (!mappedIpSame) return StunTypeDependentMapping;
    if (answered[kTest2]) return StunTypeIndependentFilter;
    if (answered[kTest3]) return StunTypeDependentFilter;
    return StunTypePortDependedFilter;
}

// Fills stun_address_table for each local interface and returns the number of interfaces, or 0
// when the server name gives no usable address. With no interface found, one test runs on any
// address and the table is left untouched.
int stun_discover_public_addresses(const char* server) {
    uint32_t interfaces[STUN_ADDRESS_TABLE_SIZE];
    int n = stunFindLocalInterfaces(interfaces, STUN_ADDRESS_TABLE_SIZE);
    // Written in host order here and converted to network order on every return path below, so the
    // table always ends with network-order local addresses.
    for (int i = 0; i < n; ++i) stun_address_table[i].local_addr = interfaces[i];
    initNetwork();

    StunAddress4 stunServer;
    if (!stunParseServerName(server, stunServer)) {
        telvaro::log::Format(Level::Warning, Category::Nat, "%s is not a valid host name ",
                             server ? server : "");
        for (int i = 0; i < n; ++i) stun_address_table[i].local_addr = htonl(interfaces[i]);
        return 0;
    }
    if (stunServer.addr == 0) {
        for (int i = 0; i < n; ++i) stun_address_table[i].local_addr = htonl(interfaces[i]);
        return 0;
    }

    // One random port is shared by every interface, each run binding it on a different interface
    // address; stunNatType draws another for itself if it is busy.
    int port = stunRandomPort();
    bool answered = false;
    for (int i = 0; i < (n > 0 ? n : 1); ++i) {
        StunAddress4 source;
        source.port = static_cast<uint16_t>(port);
        source.addr = n > 0 ? interfaces[i] : 0;
        bool preservePort = false;
        bool hairpin = false;
        StunNatType type = stunNatType(stunServer, &preservePort, &hairpin, port, &source);
        // Only Blocked and Failure count as no answer from the server.
        if (type != StunTypeBlocked && type != StunTypeFailure) answered = true;
        // For a completed test, source.addr is the host-order value stunNatType left: the mapped
        // address behind NAT, or 0 without one.
        if (n > 0) stun_address_table[i].public_addr = source.addr;
    }
    if (!answered) {
        telvaro::log::Format(Level::Warning, Category::Nat,
                             "the STUN server %s did not answer; the public address stays unknown",
                             server);
    }
    for (int i = 0; i < n; ++i) stun_address_table[i].local_addr = htonl(interfaces[i]);
    return n;
}
