// NAT discovery with classic STUN: the UDP socket layer, the NAT test of one interface and the
// discovery of every interface's public address at engine start.
#pragma once

#include <cstdint>

#include "telvaro/nat/stun_codec.h"

inline constexpr int STUN_PORT = 3478;
inline constexpr int STUN_ADDRESS_TABLE_SIZE = 10;

// One local interface and the address under which it is seen from outside.
struct StunAddressEntry {
    uint32_t local_addr;   // network byte order
    uint32_t public_addr;  // host byte order; 0 when not behind NAT or no answer came
};

// Filled once at engine start, before the SIP event thread exists, then only read.
extern StunAddressEntry stun_address_table[STUN_ADDRESS_TABLE_SIZE];

// Sets every entry to {0, 0}; the SIP stack runs it first thing in its start-up.
void stun_address_table_clear();

enum StunNatType {
    StunTypeUnknown = 0,
    StunTypeFailure,
    StunTypeOpen,
    StunTypeBlocked,
    StunTypeIndependentFilter,
    StunTypeDependentFilter,
    StunTypePortDependedFilter,
    StunTypeDependentMapping,
    StunTypeFirewall,
};

// Tests each local IPv4 interface against `server` ("host" or "host:port") and records the
// public addresses. Returns the number of interfaces (at most 10), 0 when the server is unusable.
int stun_discover_public_addresses(const char* server);

// Up to `maxRet` distinct non-loopback IPv4 interface addresses (host byte order).
int stunFindLocalInterfaces(uint32_t* addresses, int maxRet);

// "host[:port]" with the default port 3478; on failure the port is 65535.
bool stunParseServerName(const char* name, StunAddress4& stunServerAddr);
bool stunParseHostName(const char* peerName, uint32_t& ip, uint16_t& portVal, uint16_t defaultPort);

// Runs the NAT test from `port` (0 = random; another random port is taken while the port is busy)
// on the interface in `sAddr->addr` (0 = any). Afterwards `sAddr->addr` holds the public address,
// or 0 when the interface is not behind NAT or no usable answer came.
StunNatType stunNatType(const StunAddress4& dest, bool* preservePort, bool* hairpin, int port,
                        StunAddress4* sAddr);

// The request of one test: 1, 5, 10 and 11 plain, 2 and 4 change IP, 3 change port. Any other
// number is a programming error and stops the process.
void stunBuildTest(StunMessage* request, const StunAtrString& username, int testNum);
// Sends a request and waits 10 ms. A test keeps its request, and so its transaction id, for every
// retransmission, so that a late answer to an earlier copy still matches.
void stunSendTest(int myFd, const StunAddress4& dest, const StunMessage& request);

// 31 random bits; seeded once per process.
int stunRand();
// A port from 16384 to 32767.
int stunRandomPort();

// A UDP socket bound to `port` on `interfaceIp` (host byte order, 0 = any); -1 on failure, with
// errno kept from the failing call.
int openPort(unsigned short port, unsigned int interfaceIp);
// One datagram into `buf`; true when it fitted with two bytes to spare.
bool getMessage(int fd, char* buf, int* len, unsigned int* srcIp, unsigned short* srcPort);
// One datagram to a host-order address and port (port 0: on a connected socket, address 0).
bool sendMessage(int fd, const char* buf, int len, unsigned int dstIp, unsigned short dstPort);
bool initNetwork();
