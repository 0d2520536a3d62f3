/*
 * Finds the local address that SIP headers and SDP bodies should name toward a destination. For
 * IPv4 with a destination, route_lookup_ifaddr asks for the source address: sourceToward is used
 * for dotted text, and the platform's default-route lookup for any other text. Loopback and
 * unspecified results are refused. When that destination lies outside the local ranges,
 * engine_guess_ip_for_via replaces the result with the public address of a matching
 * stun_address_table entry. IPv6, and IPv4 when the route lookup fails, go through probe, which
 * connects a UDP socket that never sends and reads the source address the kernel bound. The only
 * state kept here is sock_ntop_host's per-thread text buffer.
 */
#include "telvaro/engine/sip/address/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "telvaro/nat/stun.h"
#include "telvaro/platform/log.h"
#include "telvaro/platform/netif.h"

namespace {

// Nothing is ever sent to these: connecting a UDP socket only asks the kernel which source address
// the default route would use. Documentation prefixes, so no real host is named.
constexpr const char* kProbeV4 = "192.0.2.1";
constexpr const char* kProbeV6 = "2001:db8::1";
constexpr uint16_t kProbePort = 11111;

// Owns one socket descriptor and closes it in the destructor, so every early return in the probes
// releases the socket. Copying is deleted, so only one object ever closes a given descriptor. A
// negative value is held without being closed.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Writes only when the text fits with room for its terminating NUL; for example, size 16 takes 15
// characters at most. On failure it returns false and leaves `address` untouched. On success it
// zero-fills the whole buffer first, so the bytes after the text are NUL.
bool copyText(char* address, int size, const char* text) {
    if (std::strlen(text) >= static_cast<size_t>(size)) return false;
    std::memset(address, 0, static_cast<size_t>(size));
    std::memcpy(address, text, std::strlen(text));
    return true;
}

// The source address the kernel picks toward an IPv4 destination.
bool sourceToward(in_addr dest, in_addr* source) {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kProbePort);
    to.sin_addr = dest;
    // For UDP, a successful connect only fixes the route and binds a source address; getsockname
    // then reads that source.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&me), &len) != 0) return false;
    *source = me.sin_addr;
    return true;
}

// A peer on the local network must get our own address: it cannot reach us through the NAT's
// outside address. Host names are taken to be outside.
bool destinationIsOutside(const char* dest) {
    in_addr a{};
    // A null pointer, an empty string, a host name or an IPv6 text all count as outside, because
    // inet_pton only accepts dotted IPv4 here.
    if (dest == nullptr || inet_pton(AF_INET, dest, &a) != 1) return true;
    uint32_t ip = ntohl(a.s_addr);
    // Compares only the top `bits` bits of the address and the network. With bits 12, both values
    // are shifted right by 20, so any address sharing those 12 leading bits matches.
    auto in = [ip](uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
    // An address in any one of the five listed ranges is inside. Only an address in none of them
    // is treated as outside.
    return !(in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) ||
             in(0x7F000000, 8));
}

// Reads errno when it is called, so it must run straight after the failed call, before anything
// else can change errno.
void ProbeFailed(const char* call) {
    telvaro::log::Format(telvaro::log::Level::Debug, telvaro::log::Category::Net,
                         "DEBUG: [get_output_if] %s: %s", call, std::strerror(errno));
}

int probe(int family, char* address, int size) {
    Fd s(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage to{};
    socklen_t toLen;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(kProbePort);
        inet_pton(AF_INET6, kProbeV6, &a->sin6_addr);
        toLen = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(kProbePort);
        inet_pton(AF_INET, kProbeV4, &a->sin_addr);
        toLen = sizeof *a;
    }
    int on = 1;
    // If socket() itself failed, that failure is logged under the setsockopt message and also
    // gives -1.
    if (s.get() < 0 || ::setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        ProbeFailed("setsockopt(SOL_SOCKET, SO_BROADCAST");
        return -1;
    }
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), toLen) != 0) {
        ProbeFailed("connect");
        return -1;
    }
    sockaddr_storage me{};
    socklen_t meLen = sizeof me;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&me), &meLen) != 0) {
        ProbeFailed("getsockname");
        return -1;
    }
    // INET6_ADDRSTRLEN is large enough for both IPv4 and IPv6 text.
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&me)->sin6_addr, text, sizeof text);
    } else {
        in_addr a = reinterpret_cast<sockaddr_in*>(&me)->sin_addr;
        // An IPv4 source that is still the wildcard address means no route was chosen, so nothing
        // is written and the result is -1. The IPv6 branch has no such check.
        if (a.s_addr == htonl(INADDR_ANY)) return -1;
        inet_ntop(AF_INET, &a, text, sizeof text);
    }
    // snprintf cuts the text to size - 1 characters and always terminates it.
    std::snprintf(address, static_cast<size_t>(size), "%s", text);
    return 0;
}

}  // namespace

// The buffer is thread_local, so a result stays valid until the same thread calls again. Null is
// returned only when inet_ntop fails. A non-AF_INET address, or a length too short for
// sockaddr_in, gets a diagnostic text instead of null.
const char* sock_ntop_host(const sockaddr* sa, socklen_t salen) {
    thread_local char text[128];
    if (sa != nullptr && sa->sa_family == AF_INET && salen >= sizeof(sockaddr_in)) {
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text,
                      sizeof text) == nullptr) {
            return nullptr;
        }
        return text;
    }
    std::snprintf(text, sizeof text, "sock_ntop_host: unknown AF_xxx: %d, len %d",
                  sa ? sa->sa_family : -1, static_cast<int>(salen));
    return text;
}

// Same result as sock_ntop_host; a null result is also logged as a warning.
const char* sock_ntop_host_checked(const sockaddr* sa, socklen_t salen) {
    const char* text = sock_ntop_host(sa, salen);
    if (text == nullptr) telvaro::log::Warning(telvaro::log::Category::Net, "sock_ntop_host error");
    return text;
}

int route_lookup_ifaddr(char* address, int size, const char* dest) {
    // Nothing is written for a null or empty destination, a null buffer, or a size of zero or
    // less.
    if (dest == nullptr || dest[0] == '\0' || address == nullptr || size <= 0) return 0;
    in_addr target{}, source{};
    bool found = inet_pton(AF_INET, dest, &target) == 1
                     ? sourceToward(target, &source)
                     : telvaro::netif::DefaultRouteAddress(&source);
    if (!found) return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = source;
    const char* text = sock_ntop_host_checked(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Loopback and unspecified sources give 0, so engine_guess_ip_for_via falls through to probe.
    if (text == nullptr || std::strcmp(text, "127.0.0.1") == 0 ||
        std::strcmp(text, "0.0.0.0") == 0) {
        return 0;
    }
    std::snprintf(address, static_cast<size_t>(size), "%s", text);
    return 1;
}

int engine_guess_ip_for_via(int family, char* address, int size, const char* dest_host) {
    // Returns -1 without writing anything when there is no buffer to fill.
    if (address == nullptr || size <= 0) return -1;
    // IPv6 skips the route lookup and the public-address swap; the result is probe's 0 or -1.
    if (family == AF_INET6) return probe(AF_INET6, address, size);

    if (route_lookup_ifaddr(address, size, dest_host) == 1) {
        in_addr local{};
        if (destinationIsOutside(dest_host) && inet_pton(AF_INET, address, &local) == 1) {
            for (const StunAddressEntry& e : stun_address_table) {
                // local_addr is compared with the bytes exactly as inet_pton stored them. Entries
                // without a public address are skipped, and the first match ends the scan.
                if (e.local_addr != local.s_addr || e.public_addr == 0) continue;
                char text[49];
                // The public address is printed from its most significant byte down.
                std::snprintf(text, sizeof text, "%u.%u.%u.%u", e.public_addr >> 24,
                              (e.public_addr >> 16) & 0xFF, (e.public_addr >> 8) & 0xFF,
                              e.public_addr & 0xFF);
                // If the public text does not fit, copyText refuses it and the local address
                // written by the route lookup stays in place.
                copyText(address, size, text);
                break;
            }
        }
        // Returns 0 whether or not the public address replaced the local one.
        return 0;
    }
    // Reached when no route was found for the destination, or the route went through loopback.
    if (probe(AF_INET, address, size) == 0) return 0;
    // The last resort is loopback text, reported as -1 so callers can tell that no real address
    // was found.
    std::snprintf(address, static_cast<size_t>(size), "%s", "127.0.0.1");
    return -1;
}

// Passing "" makes route_lookup_ifaddr return 0, so the result always comes from probe and the
// public-address swap is never reached.
int engine_guess_localip(int family, char* address, int size) {
    return engine_guess_ip_for_via(family, address, size, "");
}
