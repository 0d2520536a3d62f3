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
#include <iostream>
#include <mutex>
#include <string>

#include "telvaro/nat/stun.h"

int stunRand() {
    static std::once_flag seeded;
    std::call_once(seeded, [] { srandom(static_cast<unsigned int>(__rdtsc())); });
    return static_cast<int>(random());
}

int stunRandomPort() {
    return (stunRand() | 0x4000) & 0x7FFF;
}

bool initNetwork() {
    return true;
}

int openPort(unsigned short port, unsigned int interfaceIp) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        std::cerr << "Could not create a UDP socket:" << errno << std::endl;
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
                std::cerr << "Could not bind socket" << std::endl;
                break;
            case EADDRINUSE:
                std::cerr << "Port " << port << " for receiving UDP is in use" << std::endl;
                break;
            case EADDRNOTAVAIL:
                break;
            default:
                std::cerr << "Could not bind UDP receive port"
                          << "Error=" << e << " " << std::strerror(e) << std::endl;
                break;
        }
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool getMessage(int fd, char* buf, int* len, unsigned int* srcIp, unsigned short* srcPort) {
    if (*len <= 0) return false;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, static_cast<size_t>(*len), 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
        int e = errno;
        if (e == ENOTSOCK) {
            std::cerr << "Error fd not a socket" << std::endl;
        } else if (e == ECONNRESET) {
            std::cerr << "Error connection reset - host not reachable" << std::endl;
        } else {
            std::cerr << "Socket Error=" << e << std::endl;
        }
        return false;
    }
    if (n == 0) {
        std::clog << "socket closed? zero len" << std::endl;
        return false;
    }
    *srcPort = ntohs(from.sin_port);
    *srcIp = ntohl(from.sin_addr.s_addr);
    // A datagram that fills the buffer may have been cut short.
    if (n + 1 >= *len) return false;
    *len = static_cast<int>(n);
    buf[n] = 0;
    return true;
}

bool sendMessage(int fd, const char* buf, int len, unsigned int dstIp, unsigned short dstPort) {
    if (len <= 0) return false;
    ssize_t s;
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
            case EHOSTDOWN:
            case EHOSTUNREACH:
            case ECONNREFUSED:
                break;
            case EAFNOSUPPORT:
                std::cerr << "err EAFNOSUPPORT in send" << std::endl;
                break;
            default:
                std::cerr << "err " << e << " " << std::strerror(e) << " in send" << std::endl;
                break;
        }
        return false;
    }
    if (s == 0) {
        std::cerr << "no data sent in send" << std::endl;
        return false;
    }
    return s == len;
}

bool stunParseHostName(const char* peerName, uint32_t& ip, uint16_t& portVal,
                       uint16_t defaultPort) {
    if (peerName == nullptr) return false;
    std::string host(peerName, strnlen(peerName, 512));
    if (host.size() > 511) return false;

    long port = defaultPort;
    if (auto colon = host.find(':'); colon != std::string::npos) {
        std::string portText = host.substr(colon + 1);
        host.resize(colon);
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(portText.c_str(), &end, 10);
        port = (*end != '\0' || errno == ERANGE) ? defaultPort : value;
    }
    if (port < 1024 || port >= 0xFFFF) return false;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        std::cerr << "error was " << rc << std::endl;
        if (result) ::freeaddrinfo(result);
        return false;
    }
    ip = ntohl(reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(result);
    portVal = static_cast<uint16_t>(port);
    return true;
}

bool stunParseServerName(const char* name, StunAddress4& addr) {
    if (stunParseHostName(name, addr.addr, addr.port, STUN_PORT)) return true;
    addr.port = 0xFFFF;
    return false;
}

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
