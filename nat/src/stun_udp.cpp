/*
 * Supplies the POSIX UDP and address helpers that STUN discovery uses: a once-seeded random source
 * and port picker, opening a bound UDP socket, receiving and sending one datagram, resolving a
 * host[:port] string and listing local IPv4 interfaces. Addresses and ports cross these functions
 * in host byte order and are converted only at the socket calls. openPort keeps errno from a
 * failed bind so callers can test for EADDRINUSE.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "telvaro/nat/stun.h"
#include "telvaro/platform/log.h"

using telvaro::log::Category;
using telvaro::log::Level;

int stunRand() {
    static std::once_flag seeded;
    // Seeded once, from the CPU time-stamp counter, even when called from several threads;
    // random() keeps process-wide state.
    std::call_once(seeded, [] { srandom(static_cast<unsigned int>(__rdtsc())); });
    return static_cast<int>(random());
}

int stunRandomPort() {
    // Forces bit 14 on and clears everything above it, giving 16384..32767; for example, 0x12345
    // becomes 0x6345 (25413). The top value plus one still fits in 16 bits for the second port.
    return (stunRand() | 0x4000) & 0x7FFF;
}

// Always succeeds; POSIX sockets need no set-up.
bool initNetwork() {
    return true;
}

// interfaceIp is host order, and 0 binds every address; port 0 lets the kernel choose. Returns the
// descriptor or -1.
int openPort(unsigned short port, unsigned int interfaceIp) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        telvaro::log::Format(Level::Warning, Category::Nat, "Could not create a UDP socket:%d",
                             errno);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = interfaceIp != 0 ? htonl(interfaceIp) : htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        switch (e) {
            case 0:
                telvaro::log::Warning(Category::Nat, "Could not bind socket");
                break;
            case EADDRINUSE:
                telvaro::log::Format(Level::Warning, Category::Nat,
                                     "Port %d for receiving UDP is in use", int{port});
                break;
            // Silent because stunNatType probes the mapped address this way and treats this
            // failure as the sign of being behind NAT.
            case EADDRNOTAVAIL:
                break;
            default:
                telvaro::log::Format(Level::Warning, Category::Nat,
                                     "Could not bind UDP receive portError=%d %s", e,
                                     std::strerror(e));
                break;
        }
        ::close(fd);
        // Restored after close and logging so the caller sees the bind error rather than one of
        // theirs.
        errno = e;
        return -1;
    }
    return fd;
}

// *len is the buffer size on entry and the datagram length on success; on success the data is
// NUL-terminated.
bool getMessage(int fd, char* buf, int* len, unsigned int* srcIp, unsigned short* srcPort) {
    if (*len <= 0) return false;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, static_cast<size_t>(*len), 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
        int e = errno;
        if (e == ENOTSOCK) {
            telvaro::log::Warning(Category::Nat, "Error fd not a socket");
        } else if (e == ECONNRESET) {
            telvaro::log::Warning(Category::Nat, "Error connection reset - host not reachable");
        } else {
            telvaro::log::Format(Level::Warning, Category::Nat, "Socket Error=%d", e);
        }
        return false;
    }
    if (n == 0) {
        telvaro::log::Debug(Category::Nat, "socket closed? zero len");
        return false;
    }
    *srcPort = ntohs(from.sin_port);
    *srcIp = ntohl(from.sin_addr.s_addr);
    // A datagram that fills the buffer may have been cut short.
    if (n + 1 >= *len) return false;
    *len = static_cast<int>(n);
    // The size check above keeps room for this terminator: with a 2048-byte buffer, the largest
    // datagram accepted is 2046 bytes.
    buf[n] = 0;
    return true;
}

bool sendMessage(int fd, const char* buf, int len, unsigned int dstIp, unsigned short dstPort) {
    if (len <= 0) return false;
    ssize_t s;
    // Port 0 means a connected socket and requires address 0 as well; otherwise both must be
    // nonzero.
    if (dstPort == 0) {
        if (dstIp != 0) return false;
        s = ::send(fd, buf, static_cast<size_t>(len), 0);
    } else {
        if (dstIp == 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(dstPort);
        to.sin_addr.s_addr = htonl(dstIp);
        s = ::sendto(fd, buf, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
    }
    if (s < 0) {
        int e = errno;
        switch (e) {
            // Unreachable hosts fail quietly.
            case EHOSTDOWN:
            case EHOSTUNREACH:
            case ECONNREFUSED:
                break;
            case EAFNOSUPPORT:
                telvaro::log::Warning(Category::Nat, "err EAFNOSUPPORT in send");
                break;
            default:
                telvaro::log::Format(Level::Warning, Category::Nat, "err %d %s in send", e,
                                     std::strerror(e));
                break;
        }
        return false;
    }
    if (s == 0) {
        telvaro::log::Warning(Category::Nat, "no data sent in send");
        return false;
    }
    // A partial send counts as failure.
    return s == len;
}

bool stunParseHostName(const char* peerName, uint32_t& ip, uint16_t& portVal,
                       uint16_t defaultPort) {
    if (peerName == nullptr) return false;
    // Reads at most 512 characters, so an unterminated or huge name is cut and then refused; names
    // of up to 511 characters pass.
    std::string host(peerName, strnlen(peerName, 512));
    if (host.size() > 511) return false;

    long port = defaultPort;
    if (auto colon = host.find(':'); colon != std::string::npos) {
        std::string portText = host.substr(colon + 1);
        host.resize(colon);
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(portText.c_str(), &end, 10);
        // Text that is not all digits, or is out of range, falls back to the default port; an
        // empty port, as in "host:", parses to 0 and is then refused.
        port = (*end != '\0' || errno == ERANGE) ? defaultPort : value;
    }
    // Accepts 1024..65534, and the default port is held to the same range.
    if (port < 1024 || port >= 0xFFFF) return false;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        telvaro::log::Format(Level::Warning, Category::Nat, "error was %d", rc);
        if (result) ::freeaddrinfo(result);
        return false;
    }
    // Only the first IPv4 result is used, converted to host order.
    ip = ntohl(reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(result);
    portVal = static_cast<uint16_t>(port);
    return true;
}

bool stunParseServerName(const char* name, StunAddress4& addr) {
    if (stunParseHostName(name, addr.addr, addr.port, STUN_PORT)) return true;
    // Failure marks the port 0xFFFF and leaves the address as it was.
    addr.port = 0xFFFF;
    return false;
}

// Returns up to maxRet distinct non-loopback IPv4 addresses in host order, in getifaddrs order;
// duplicates are dropped, and a getifaddrs failure gives 0.
int stunFindLocalInterfaces(uint32_t* addresses, int maxRet) {
    if (addresses == nullptr || maxRet < 1) return 0;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return 0;
    int count = 0;
    for (ifaddrs* ifa = list; ifa != nullptr && count < maxRet; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
        if ((ip >> 24) == 127) continue;
        bool seen = false;
        for (int i = 0; i < count; ++i) seen = seen || addresses[i] == ip;
        if (!seen) addresses[count++] = ip;
    }
    ::freeifaddrs(list);
    return count;
}
