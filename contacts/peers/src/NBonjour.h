// Browses for the peers' services and resolves each one found, on the client TLBonjour made.
// A service is reported once however many interfaces it shows on, and gone when it left them all;
// services published by this very client are never reported.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>

#include <map>
#include <set>
#include <string>
#include <utility>

namespace telvaro::contacts::peers {

class TLBonjour;

class NBonjour {
  public:
    explicit NBonjour(TLBonjour& delegate) : iDelegate(delegate) {}
    ~NBonjour() { Stop(); }
    NBonjour(const NBonjour&) = delete;
    NBonjour& operator=(const NBonjour&) = delete;

    // The client to browse on; null forgets it (after Stop).
    void SetClient(AvahiClient* client) { client_ = client; }
    // Starts browsing when not searching; stops when searching.
    void SearchForServices();
    // Stops browsing and every resolve, and forgets the services found.
    void Stop();
    bool Searching() const { return iSearching; }

  private:
    struct Service {
        std::set<AvahiIfIndex> interfaces;
        AvahiServiceResolver* resolver = nullptr;
    };
    using Key = std::pair<std::string, std::string>;  // name, domain

    static void BrowseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                               AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                               const char* type, const char* domain, AvahiLookupResultFlags flags,
                               void* userdata);
    static void ResolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                                const char* type, const char* domain, const char* host,
                                const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                                AvahiLookupResultFlags flags, void* userdata);
    void Found(AvahiIfIndex interface, AvahiProtocol protocol, const Key& key);
    void Removed(AvahiIfIndex interface, const Key& key);
    void SetSearching(bool searching);

    TLBonjour& iDelegate;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* iServiceBrowser = nullptr;
    std::map<Key, Service> iNetServices;
    bool iSearching = false;
};

}  // namespace telvaro::contacts::peers
