// The machine's primary interface: the one that holds the default route.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

namespace telvaro::netif {

// The interface of the default route with the lowest metric in a /proc/net/route table; "" when
// there is none.
std::string DefaultRouteInterface(std::string_view routeTable);

// The IPv4 address of that interface, read from the calling thread's network namespace.
bool DefaultRouteAddress(in_addr* out);

}  // namespace telvaro::netif
