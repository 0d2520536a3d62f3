// The local address that SIP headers and SDP bodies name toward a destination: the address of the
// interface that routes there, or that interface's public address (found by NAT discovery) when
// the destination lies outside the private, link-local and loopback ranges.
#pragma once

#include <sys/socket.h>

// Writes the address toward `dest_host` (a host text; "" or null: no destination) into `address`
// (at most size - 1 characters). 0 when an address was found; -1 when only "127.0.0.1" (or, for
// AF_INET6, nothing) could be written. Installed as the SIP stack's guess for Via and Contact.
int engine_guess_ip_for_via(int family, char* address, int size, const char* dest_host);
// The same without a destination; never a public address.
int engine_guess_localip(int family, char* address, int size);

// 1 and the dotted address of the interface that routes toward `dest` (a dotted IPv4 text; any
// other text takes the default route); 0 when there is no destination, no such interface, or the
// route goes through loopback.
int route_lookup_ifaddr(char* address, int size, const char* dest);

// Dotted text of an AF_INET socket address, in a per-thread buffer.
const char* sock_ntop_host(const sockaddr* sa, socklen_t salen);
const char* sock_ntop_host_checked(const sockaddr* sa, socklen_t salen);

// Makes the SIP stack use engine_guess_ip_for_via and clear the NAT address table in its start-up.
void engine_install_address_hooks();
