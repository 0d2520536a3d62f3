/*
 * Browses the network for kServiceType in kServiceDomain over IPv4 and resolves each newly named
 * service, handing the results to the TLBonjour delegate. BrowseCallback feeds Found and Removed,
 * which keep, per name and domain, the set of interfaces the service shows on in iNetServices.
 * Only the first interface starts a resolver, and only the removal from the last one tells the
 * delegate. ResolveCallback finds its entry by resolver pointer and turns the address, port and
 * TXT record into an NRdvRow for AddFoundHost. SetClient must give a live client before
 * SearchForServices does anything.
 */
#include "NBonjour.h"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include "telvaro/contacts/peers/TLBonjour.h"
#include "telvaro/contacts/peers/peer_spec.h"
#include "telvaro/platform/log.h"

namespace telvaro::contacts::peers {

namespace {

// The peer text in a TXT record: exactly one string, holding the property list.
QString SpecFromTxt(AvahiStringList* txt) {
    // A null list, or one holding a second string, yields an empty spec; only a record with
    // exactly one string is decoded.
    if (!txt || avahi_string_list_get_next(txt)) return {};
    return DecodePeerSpec(reinterpret_cast<const char*>(avahi_string_list_get_text(txt)),
                          avahi_string_list_get_size(txt));
}

}  // namespace

void NBonjour::SearchForServices() {
    if (iSearching) {
        Stop();
        return;
    }
    // Without a client nothing starts and iSearching stays false.
    if (!client_) return;
    iServiceBrowser = avahi_service_browser_new(
        client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, kServiceType, kServiceDomain,
        static_cast<AvahiLookupFlags>(0), BrowseCallback, this);
    if (!iServiceBrowser) {
        log::Format(log::Level::Warning, log::Category::Contacts, "Local peers: cannot browse: %s",
                    avahi_strerror(avahi_client_errno(client_)));
        return;
    }
    SetSearching(true);
}

void NBonjour::Stop() {
    // Freeing the browser before the resolvers ends browse events first; the services map is then
    // emptied so a later search finds every service afresh.
    if (iServiceBrowser) avahi_service_browser_free(iServiceBrowser);
    iServiceBrowser = nullptr;
    for (auto& [key, service] : iNetServices)
        if (service.resolver) avahi_service_resolver_free(service.resolver);
    iNetServices.clear();
    SetSearching(false);
}

void NBonjour::SetSearching(bool searching) {
    if (iSearching == searching) return;
    iSearching = searching;
    emit iDelegate.SearchingChanged(searching);
}

void NBonjour::BrowseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                              AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                              const char*, const char* domain, AvahiLookupResultFlags flags,
                              void* userdata) {
    auto* self = static_cast<NBonjour*>(userdata);
    // Events from any browser other than the current one are ignored.
    if (browser != self->iServiceBrowser) return;
    switch (event) {
        case AVAHI_BROWSER_NEW:
        case AVAHI_BROWSER_REMOVE:
            // Our own service is told by the client, not by its address: other users of this
            // computer share that address.
            if (!name || !domain || (flags & AVAHI_LOOKUP_RESULT_OUR_OWN)) return;
            if (event == AVAHI_BROWSER_NEW) {
                // The key is name and domain only; the type is the one browsed for.
                self->Found(interface, protocol, {name, domain});
            } else {
                self->Removed(interface, {name, domain});
            }
            return;
        case AVAHI_BROWSER_FAILURE:
            log::Format(
                log::Level::Warning, log::Category::Contacts, "Local peers: browsing failed: %s",
                avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
            // Stop frees the browser and every resolver, clears the services and reports the
            // search as stopped.
            self->Stop();
            return;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        // Nothing to do: later arrivals and departures still come as NEW and REMOVE events.
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            return;
    }
}

void NBonjour::Found(AvahiIfIndex interface, AvahiProtocol protocol, const Key& key) {
    // operator[] makes an empty entry on first sight. Example: a service seen on interface 2 then
    // 3 gets a resolver on 2, and the second event only adds 3 to the set.
    Service& service = iNetServices[key];
    const bool first = service.interfaces.empty();
    service.interfaces.insert(interface);
    if (!first) return;
    service.resolver = avahi_service_resolver_new(
        client_, interface, protocol, key.first.c_str(), kServiceType, key.second.c_str(),
        AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0), ResolveCallback, this);
    // On failure the entry stays with a null resolver, so the service counts as found but is never
    // resolved until it has left every interface and is found again.
    if (!service.resolver)
        log::Format(log::Level::Warning, log::Category::Contacts,
                    "Local peers: cannot resolve %s: %s", key.first.c_str(),
                    avahi_strerror(avahi_client_errno(client_)));
}

// A REMOVE for a name never found is ignored; the delegate drops the row by name alone.
void NBonjour::Removed(AvahiIfIndex interface, const Key& key) {
    auto it = iNetServices.find(key);
    if (it == iNetServices.end()) return;
    it->second.interfaces.erase(interface);
    if (!it->second.interfaces.empty()) return;
    if (it->second.resolver) avahi_service_resolver_free(it->second.resolver);
    iNetServices.erase(it);
    iDelegate.RemoveFoundHost(QString::fromUtf8(key.first));
}

void NBonjour::ResolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                               AvahiResolverEvent event, const char* name, const char*,
                               const char* domain, const char*, const AvahiAddress* address,
                               uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags flags,
                               void* userdata) {
    auto* self = static_cast<NBonjour*>(userdata);
    Service* service = nullptr;
    // A resolver no longer in the map matches nothing and its result is dropped.
    for (auto& [key, s] : self->iNetServices)
        if (s.resolver == resolver) service = &s;
    if (!service) return;
    // The entry and its interfaces stay in the map with a null resolver, so a later REMOVE still
    // clears it.
    if (event == AVAHI_RESOLVER_FAILURE) {
        // Not resolvable now; the service is found afresh when it comes back.
        avahi_service_resolver_free(resolver);
        service->resolver = nullptr;
        return;
    }
    // Results for this client's own service or without an IPv4 address are dropped; the resolver
    // stays, so a later result from it can still be reported.
    if ((flags & AVAHI_LOOKUP_RESULT_OUR_OWN) || !address || address->proto != AVAHI_PROTO_INET)
        return;
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    if (!avahi_address_snprint(text, sizeof text, address)) return;
    NRdvRow row;
    row.iName = QString::fromUtf8(name);
    row.iDomain = QString::fromUtf8(domain);
    row.iIPAddr = QString::fromLatin1(text);
    row.iSpec = SpecFromTxt(txt);
    row.iPort = port;
    // Each resolved result goes to AddFoundHost, which replaces a row IsEqualToServer matches
    // instead of adding a second one.
    self->iDelegate.AddFoundHost(row);
}

}  // namespace telvaro::contacts::peers
