// Building and sending requests inside a dialog.
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace sipua {

namespace {
// Dialog ids start at 1 and rise by one on each NextDialogId call; the counter is a plain int
// shared by every caller.
int gNextDid = 1;

// A route counts as loose only when its URI carries an lr parameter; a null route or a route
// without a URI counts as strict.
bool IsLoose(const osip_route_t* r) {
    osip_uri_param_t* lr = nullptr;
    return r && r->url && osip_uri_uparam_get_byname(r->url, const_cast<char*>("lr"), &lr) == 0;
}

// The message gets its own clone of the route, so the dialog's route set stays untouched; if
// cloning fails, that route is left out without notice.
void AddRoute(osip_message_t* m, const osip_route_t* r) {
    osip_route_t* copy = nullptr;
    if (osip_route_clone(r, &copy) == 0) osip_list_add(&m->routes, copy, -1);
}
}  // namespace

int NextDialogId() {
    return gNextDid++;
}

// Returns an empty string when the header is null, has no tag, or has a tag without a value.
std::string TagOf(const osip_from_t* header) {
    osip_generic_param_t* tag = nullptr;
    if (header && osip_from_get_tag(const_cast<osip_from_t*>(header), &tag) == 0 && tag &&
        tag->gvalue) {
        return tag->gvalue;
    }
    return {};
}

// Removes every tag parameter, matched in any case, before adding the new one, so a header cloned
// from the dialog never ends up with two tags. A null or empty tag leaves the header with no tag
// at all.
void SetTag(osip_from_t* header, const char* tag) {
    if (header == nullptr) return;
    for (int i = 0; i < osip_list_size(&header->gen_params);) {
        auto* p = static_cast<osip_generic_param_t*>(osip_list_get(&header->gen_params, i));
        if (p->gname && osip_strcasecmp(p->gname, "tag") == 0) {
            osip_list_remove(&header->gen_params, i);
            osip_generic_param_free(p);
            // Removing shifts the later parameters down one place, so the index advances only when
            // nothing was removed.
            continue;
        }
        ++i;
    }
    if (tag && tag[0]) osip_from_set_tag(header, osip_strdup(tag));
}

std::string ContactFor(const osip_from_t* local, const std::string& towardHost) {
    std::string user = local ? UriUser(local->url) : "";
    std::string ip = LocalIpToward(towardHost);
    char contact[512];
    std::snprintf(contact, sizeof(contact), "<sip:%s%s%s:%d>", user.c_str(),
                  user.empty() ? "" : "@", ip.c_str(), gStack->port);
    return contact;
}

std::string SdpBody(const osip_message_t* msg) {
    if (msg == nullptr) return {};
    osip_body_t* body = nullptr;
    // Only the first body of the message is examined.
    if (osip_message_get_body(msg, 0, &body) < 0 || body == nullptr || body->body == nullptr) {
        return {};
    }
    const osip_content_type_t* ct = msg->content_type;
    bool sdp = ct && ct->type && ct->subtype && osip_strcasecmp(ct->type, "application") == 0 &&
               osip_strcasecmp(ct->subtype, "sdp") == 0;
    // A body starting with "v=" counts as SDP only when the message has no Content-Type at all;
    // any other declared type yields "".
    if (!sdp && ct == nullptr && body->length >= 2 && std::strncmp(body->body, "v=", 2) == 0) {
        sdp = true;
    }
    return sdp ? std::string(body->body, body->length) : std::string();
}

// `reason` must be non-null. It stays DEACTIVATED when there is no reason or the reason is not in
// the table.
int SubscriptionState(const osip_message_t* msg, int* reason) {
    *reason = DEACTIVATED;
    osip_header_t* h = nullptr;
    if (osip_message_header_get_byname(msg, "subscription-state", 0, &h) < 0 || !h || !h->hvalue) {
        return EXOSIP_SUBCRSTATE_UNKNOWN;
    }
    std::string v = h->hvalue;
    auto has = [&v](const char* word) {
        return osip_strncasecmp(v.c_str(), word, std::strlen(word)) == 0;
    };
    static const struct {
        const char* name;
        int value;
    } kReasons[] = {{"deactivated", DEACTIVATED}, {"probation", PROBATION},
                    {"rejected", REJECTED},       {"timeout", TIMEOUT},
                    {"giveup", GIVEUP},           {"noresource", NORESOURCE}};
    // The text after "reason=" is compared by prefix. For example, "terminated;reason=timeout"
    // sets TIMEOUT and returns TERMINATED.
    auto at = v.find("reason=");
    if (at != std::string::npos) {
        std::string r = v.substr(at + 7);
        for (const auto& k : kReasons) {
            if (osip_strncasecmp(r.c_str(), k.name, std::strlen(k.name)) == 0) *reason = k.value;
        }
    }
    // A state word matches only at the very start of the header value, so a value such as "
    // active" with a leading space gives UNKNOWN.
    if (has("active")) return EXOSIP_SUBCRSTATE_ACTIVE;
    if (has("pending")) return EXOSIP_SUBCRSTATE_PENDING;
    if (has("terminated")) return EXOSIP_SUBCRSTATE_TERMINATED;
    return EXOSIP_SUBCRSTATE_UNKNOWN;
}

void KeepLastHeader(osip_message_t* msg, const char* name) {
    osip_header_t* h = nullptr;
    int first = osip_message_header_get_byname(msg, name, 0, &h);
    if (first < 0) return;
    osip_header_t* next = nullptr;
    // While another header with the same name follows, the earlier one is deleted. The search
    // restarts from the front because removal renumbers the list, so only the last header
    // survives.
    while (osip_message_header_get_byname(msg, name, first + 1, &next) >= 0 && next) {
        osip_list_remove(&msg->headers, first);
        osip_header_free(h);
        first = osip_message_header_get_byname(msg, name, 0, &h);
        next = nullptr;
    }
    // Marks the message as changed, so it is serialised again from its parsed form.
    osip_message_force_update(msg);
}

// On any failure `*out` stays null and the return value is -1. On success the caller owns `*out`.
int BuildInDialog(osip_dialog_t* d, const char* method, osip_message_t** out) {
    *out = nullptr;
    if (d == nullptr || d->remote_uri == nullptr || d->local_uri == nullptr) return -1;
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return -1;
    osip_message_set_method(m, osip_strdup(method));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    const osip_uri_t* target = d->remote_contact_uri && d->remote_contact_uri->url
                                   ? d->remote_contact_uri->url
                                   : d->remote_uri->url;
    auto* first = static_cast<osip_route_t*>(osip_list_get(&d->route_set, 0));
    osip_uri_t* ruri = nullptr;
    if (first && !IsLoose(first)) {
        // Strict router: it becomes the target and the remote target goes last in the routes.
        osip_uri_clone(first->url, &ruri);
        for (int i = 1; i < osip_list_size(&d->route_set); ++i) {
            AddRoute(m, static_cast<osip_route_t*>(osip_list_get(&d->route_set, i)));
        }
        char* t = nullptr;
        if (osip_uri_to_str(target, &t) == 0 && t) {
            std::string r = std::string("<") + t + ">";
            osip_message_set_route(m, r.c_str());
            osip_free(t);
        }
    } else {
        // When there is no route set, or its first route is loose, the Request-URI is the remote
        // target and every route is copied in order.
        osip_uri_clone(target, &ruri);
        for (int i = 0; i < osip_list_size(&d->route_set); ++i) {
            AddRoute(m, static_cast<osip_route_t*>(osip_list_get(&d->route_set, i)));
        }
    }
    // `ruri` is still null here only if cloning the URI failed.
    if (ruri == nullptr) {
        osip_message_free(m);
        return -1;
    }
    osip_message_set_uri(m, ruri);
    osip_to_clone(d->remote_uri, &m->to);
    osip_from_clone(d->local_uri, &m->from);
    // The dialog's tags replace whatever tags came with the cloned headers. A null `remote_tag`
    // leaves the To header untagged.
    SetTag(m->to, d->remote_tag);
    SetTag(m->from, d->local_tag);
    osip_message_set_call_id(m, d->call_id);
    // ACK keeps the CSeq that the caller sets, so the counter is not advanced for it. For any
    // other method, with `local_cseq` at 4, a BYE gets "5 BYE".
    if (std::strcmp(method, "ACK") != 0) {
        ++d->local_cseq;
        std::string cseq = std::to_string(d->local_cseq) + " " + method;
        osip_message_set_cseq(m, cseq.c_str());
    }
    osip_message_set_max_forwards(m, "70");
    // The local address is chosen toward the host the request will go to, so Via and Contact name
    // an interface that reaches that host.
    std::string host = HostOfTarget(m);
    std::string ip = LocalIpToward(host);
    char via[256];
    std::snprintf(via, sizeof(via), "SIP/2.0/UDP %s:%d;rport;branch=z9hG4bK%s", ip.c_str(),
                  gStack->port, RandomToken(20).c_str());
    osip_message_set_via(m, via);
    // Only these methods carry a Contact; BYE and INFO, for example, go without one.
    if (!std::strcmp(method, "INVITE") || !std::strcmp(method, "SUBSCRIBE") ||
        !std::strcmp(method, "NOTIFY") || !std::strcmp(method, "REFER") ||
        !std::strcmp(method, "UPDATE")) {
        osip_message_set_contact(m, ContactFor(m->from, host).c_str());
    }
    // Catches To, From and Call-ID values that failed to clone or set.
    if (m->to == nullptr || m->from == nullptr || m->call_id == nullptr) {
        osip_message_free(m);
        return -1;
    }
    *out = m;
    return 0;
}

int SendStateless(const osip_message_t* msg) {
    std::string host;
    int port = 0;
    osip_route_t* route = nullptr;
    const osip_uri_t* uri = msg->req_uri;
    // The destination is the first route when it is loose; otherwise it is the Request-URI, which
    // holds the strict router when there is one. A URI without a port uses 5060.
    if (osip_message_get_route(msg, 0, &route) >= 0 && route && route->url && IsLoose(route)) {
        uri = route->url;
    }
    if (uri == nullptr || uri->host == nullptr) return -1;
    host = uri->host;
    port = uri->port ? std::atoi(uri->port) : 5060;
    char* text = nullptr;
    size_t len = 0;
    osip_message_t* copy = nullptr;
    // The message is serialised from a clone, because `osip_message_to_str` takes a non-const
    // message. It is sent once with no transaction, so nothing retransmits it.
    if (osip_message_clone(msg, &copy) != 0) return -1;
    int rc = -1;
    if (osip_message_to_str(copy, &text, &len) == 0 && text) {
        rc = SendRaw(host, port, text, len);
        osip_free(text);
    }
    osip_message_free(copy);
    return rc;
}

}  // namespace sipua
