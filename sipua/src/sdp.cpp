// SDP of calls and messages, parsed with osip2's SDP parser.
#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal.h"

using namespace sipua;

namespace {

sdp_message_t* Parse(const std::string& text) {
    if (text.empty()) return nullptr;
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) return nullptr;
    if (sdp_message_parse(sdp, text.c_str()) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

sdp_connection_t* ConnectionOf(sdp_message_t* sdp, sdp_media_t* m) {
    auto* c = static_cast<sdp_connection_t*>(osip_list_get(&m->c_connections, 0));
    return c ? c : sdp->c_connection;
}

// A name in c= is looked up on a thread of its own; whoever asks waits no longer than this, so a
// slow name server cannot hold up the calls.
constexpr auto kResolveBound = std::chrono::milliseconds(1500);
// Lookups still under way at once; beyond this a name counts as unresolved, so a flood of offers
// naming hosts cannot pile up threads.
constexpr int kMaxLookups = 4;
constexpr size_t kCacheSize = 64;
constexpr auto kCacheFor = std::chrono::seconds(60);
constexpr auto kLateFor = std::chrono::seconds(10);

struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::string address;
};

struct Cached {
    std::string address;  // "" when it did not resolve
    std::chrono::steady_clock::time_point until;
};

// Never destroyed: a lookup thread may outlive the static destructors at exit.
struct Resolver {
    std::mutex lock;
    int lookups = 0;
    std::map<std::string, Cached> cache;
};
Resolver& TheResolver() {
    static auto* resolver = new Resolver;
    return *resolver;
}

void Remember(Resolver& r, const std::string& name, const std::string& address,
              std::chrono::seconds life) {
    if (r.cache.size() >= kCacheSize) r.cache.clear();
    r.cache[name] = {address, std::chrono::steady_clock::now() + life};
}

std::string LookUp(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::string address;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
        char text[INET_ADDRSTRLEN] = "";
        auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
        if (res->ai_family == AF_INET && inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text))
            address = text;
    }
    if (res != nullptr) freeaddrinfo(res);
    return address;
}

// The IPv4 address of `name` as text, "" when it does not resolve within the bound.
std::string ResolveIpv4(const std::string& name) {
    Resolver& r = TheResolver();
    {
        std::lock_guard<std::mutex> lock(r.lock);
        auto it = r.cache.find(name);
        if (it != r.cache.end() && std::chrono::steady_clock::now() < it->second.until)
            return it->second.address;
        if (r.lookups >= kMaxLookups) return {};
        ++r.lookups;
    }
    auto job = std::make_shared<Lookup>();
    std::thread([job, name, &r] {
        std::string address = LookUp(name);
        {
            std::lock_guard<std::mutex> lock(r.lock);
            --r.lookups;
            Remember(r, name, address, kCacheFor);
        }
        std::lock_guard<std::mutex> lock(job->mutex);
        job->address = std::move(address);
        job->done = true;
        job->done_cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(job->mutex);
    if (job->done_cv.wait_for(lock, kResolveBound, [&] { return job->done; })) return job->address;
    lock.unlock();
    // Late: the same name in the next look at this offer is not waited for again.
    std::lock_guard<std::mutex> cacheLock(r.lock);
    if (r.cache.count(name) == 0) Remember(r, name, "", kLateFor);
    return {};
}

// A stream we can carry: plain RTP (no secure or feedback profile) on a port whose RTCP port
// exists, toward an IPv4 address.
bool Carries(sdp_message_t* sdp, sdp_media_t* m) {
    if (m->m_proto == nullptr || osip_strcasecmp(m->m_proto, "RTP/AVP") != 0) return false;
    const char* port = m->m_port;
    if (port == nullptr || *port == '\0' || std::strlen(port) > 5) return false;
    for (const char* p = port; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    const int n = std::atoi(port);
    if (n < 1 || n > 65534) return false;
    sdp_connection_t* c = ConnectionOf(sdp, m);
    if (c == nullptr || c->c_addr == nullptr || c->c_nettype == nullptr ||
        c->c_addrtype == nullptr || osip_strcasecmp(c->c_nettype, "IN") != 0 ||
        osip_strcasecmp(c->c_addrtype, "IP4") != 0)
        return false;
    in_addr addr{};
    if (inet_pton(AF_INET, c->c_addr, &addr) == 1) return true;
    const std::string resolved = ResolveIpv4(c->c_addr);
    if (resolved.empty()) return false;
    // From here on the stream is addressed by number: nothing downstream looks the name up again.
    osip_free(c->c_addr);
    c->c_addr = osip_strdup(resolved.c_str());
    return c->c_addr != nullptr;
}

}  // namespace

extern "C" {

sdp_message_t* eXosip_get_sdp_info(osip_message_t* message) {
    return Parse(SdpBody(message));
}

sdp_message_t* eXosip_get_remote_sdp(int did) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    return Parse(CallSdp(did, false));
}

sdp_message_t* eXosip_get_local_sdp(int did) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    return Parse(CallSdp(did, true));
}

sdp_media_t* eXosip_get_audio_media(sdp_message_t* sdp) {
    if (sdp == nullptr) return nullptr;
    for (int i = 0; i < osip_list_size(&sdp->m_medias); ++i) {
        auto* m = static_cast<sdp_media_t*>(osip_list_get(&sdp->m_medias, i));
        if (m && m->m_media && osip_strcasecmp(m->m_media, "audio") == 0 && Carries(sdp, m))
            return m;
    }
    return nullptr;
}

sdp_connection_t* eXosip_get_audio_connection(sdp_message_t* sdp) {
    sdp_media_t* audio = eXosip_get_audio_media(sdp);
    return audio ? ConnectionOf(sdp, audio) : nullptr;
}

}  // extern "C"
