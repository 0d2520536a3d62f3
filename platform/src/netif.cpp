/*
 * Finds this machine's IPv4 address on the interface that carries the default route.
 * DefaultRouteInterface picks that interface from the text of a /proc route table.
 * DefaultRouteAddress reads the table, then takes the first IPv4 address getifaddrs lists for the
 * chosen interface.
 */
#include "telvaro/platform/netif.h"

#include <ifaddrs.h>
#include <net/route.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace telvaro::netif {

std::string DefaultRouteInterface(std::string_view routeTable) {
    std::istringstream in{std::string(routeTable)};
    std::string line;
    std::getline(in, line);  // column titles
    std::string best;
    unsigned long bestMetric = ULONG_MAX;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        char* end = nullptr;
        unsigned long f = std::strtoul(flags.c_str(), &end, 16);
        // A field with trailing non-number text gets the whole row skipped.
        if (*end) continue;
        unsigned long m = std::strtoul(metric.c_str(), &end, 10);
        if (*end) continue;
        // In this hex table, a destination and mask of all zeros mark a default route; routes
        // without RTF_UP are ignored.
        if (dest != "00000000" || mask != "00000000" || !(f & RTF_UP)) continue;
        // The lowest metric wins and a tie keeps the earlier row; default routes with metrics 600
        // then 100 pick the second.
        if (best.empty() || m < bestMetric) {
            best = iface;
            bestMetric = m;
        }
    }
    return best;
}

bool DefaultRouteAddress(in_addr* out) {
    if (out == nullptr) return false;
    // thread-self: a thread may sit in another network namespace than the process.
    std::ifstream routes("/proc/thread-self/net/route");
    if (!routes) return false;
    std::ostringstream table;
    table << routes.rdbuf();
    const std::string iface = DefaultRouteInterface(table.str());
    if (iface.empty()) return false;

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    // Stops at the first IPv4 address found on the chosen interface.
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || iface != i->ifa_name) continue;
        *out = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace telvaro::netif
