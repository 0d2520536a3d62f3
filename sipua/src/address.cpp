// The local address written into Via, Contact and SDP.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace {

// A null hook means DefaultGuess is used. The hook is atomic, so a hook set from one thread is
// seen by the next guess made on any other thread.
std::atomic<eXosip_guess_ip_hook_t> gHook{nullptr};

// Any routable address will do: connect() on UDP only picks the route, nothing is sent.
constexpr const char* kProbeV4 = "192.0.2.1";
constexpr const char* kProbeV6 = "2001:db8::1";

// Only the first getaddrinfo result is kept. The port is there only because connect() needs a
// complete socket address. AI_NUMERICSERV stops the service text from being looked up. Returns
// false when the lookup fails.
bool ResolveFor(int family, const char* host, sockaddr_storage* out, socklen_t* len) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, "5060", &hints, &res) != 0 || res == nullptr) return false;
    std::memcpy(out, res->ai_addr, res->ai_addrlen);
    *len = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

// Connects a UDP socket toward the destination (or toward the probe address) and reads back the
// source address with getsockname(). Any family other than AF_INET6 is treated as IPv4. Returns 0
// with the text in address. On failure it returns -1, and for IPv4 it also writes 127.0.0.1.
int DefaultGuess(int family, char* address, int size, const char* dest) {
    if (address == nullptr || size <= 0) return -1;
    if (family != AF_INET6) family = AF_INET;
    // A null or empty destination falls back to the probe address of the chosen family.
    const char* target = dest && dest[0] ? dest : (family == AF_INET ? kProbeV4 : kProbeV6);
    sockaddr_storage to{};
    socklen_t toLen = 0;
    bool ok = ResolveFor(family, target, &to, &toLen);
    int fd = ok ? socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    char text[INET6_ADDRSTRLEN] = {0};
    if (fd >= 0) {
        sockaddr_storage local{};
        socklen_t localLen = sizeof(local);
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), toLen) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
            const void* a =
                family == AF_INET
                    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                    : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
            inet_ntop(family, a, text, sizeof(text));
        }
        close(fd);
    }
    // An unspecified address means no route was chosen, so it is rejected. snprintf cuts the text
    // to fit within size.
    if (text[0] != '\0' && std::strcmp(text, "0.0.0.0") != 0 && std::strcmp(text, "::") != 0) {
        std::snprintf(address, static_cast<size_t>(size), "%s", text);
        return 0;
    }
    // On an IPv6 failure the caller's buffer is left as it was.
    if (family == AF_INET) std::snprintf(address, static_cast<size_t>(size), "127.0.0.1");
    return -1;
}

}  // namespace

extern "C" {

void eXosip_set_guess_ip_hook(eXosip_guess_ip_hook_t hook) {
    gHook.store(hook);
}

// The hook always receives "" and never null, so it needs no null check of its own.
int eXosip_guess_ip_for_via(int family, char* address, int size, const char* dest_host) {
    if (address == nullptr || size <= 0) return -1;
    // The application's choice may keep state of its own; the stack's lock serialises it with
    // the calls made from the transport thread.
    std::lock_guard<std::recursive_mutex> lock(sipua::gLock);
    if (eXosip_guess_ip_hook_t hook = gHook.load()) {
        return hook(family, address, size, dest_host ? dest_host : "");
    }
    return DefaultGuess(family, address, size, dest_host);
}

// Without a destination, the default guess connects toward the probe address.
int eXosip_guess_localip(int family, char* address, int size) {
    return eXosip_guess_ip_for_via(family, address, size, "");
}

}  // extern "C"
