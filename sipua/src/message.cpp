// Building and checking SIP messages, and requests outside a dialog.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace sipua {

// Builds a token of `hexDigits` lowercase hex characters, one per draw from `gStack->rng`, using
// only the low four bits of each draw. `gStack` must already exist. For example, 10 gives ten
// characters from 0-9 and a-f.
std::string RandomToken(size_t hexDigits) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(hexDigits);
    for (size_t i = 0; i < hexDigits; ++i) out.push_back(kHex[gStack->rng() & 0xf]);
    return out;
}

std::string LocalIpToward(const std::string& host) {
    char ip[128] = {0};
    eXosip_guess_ip_for_via(AF_INET, ip, sizeof(ip), host.c_str());
    if (ip[0] == '\0') std::snprintf(ip, sizeof(ip), "127.0.0.1");
    return ip;
}

// Strips one pair of surrounding double quotes only when both ends are quotes. `"\"ab\""` becomes
// `ab`, a lone `"` is returned unchanged, and null gives an empty string.
std::string Unquote(const char* s) {
    if (s == nullptr) return {};
    std::string v = s;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

std::string UriUser(const osip_uri_t* uri) {
    return uri && uri->username ? uri->username : "";
}

void SetHeader(osip_message_t* msg, const char* name, const char* value) {
    // Replace rather than add, so a rebuilt request never carries two values.
    osip_header_t* h = nullptr;
    int pos;
    // Each lookup starts again at index 0 and finds the first remaining header of that name.
    // Removing it and clearing `h` lets the next pass find the following one, until none is left
    // and a single value is added.
    while ((pos = osip_message_header_get_byname(msg, name, 0, &h)) >= 0 && h != nullptr) {
        osip_list_remove(&msg->headers, pos);
        osip_header_free(h);
        h = nullptr;
    }
    osip_message_set_header(msg, name, value);
}

// Reads the leading decimal number of the first header named `name`, so "120;x" gives 120. A
// missing header, no digits, a negative value or one above 2147483647 all return `fallback`.
int HeaderInt(const osip_message_t* msg, const char* name, int fallback) {
    osip_header_t* h = nullptr;
    if (msg == nullptr || osip_message_header_get_byname(msg, name, 0, &h) < 0 || h == nullptr ||
        h->hvalue == nullptr) {
        return fallback;
    }
    char* end = nullptr;
    long v = std::strtol(h->hvalue, &end, 10);
    if (end == h->hvalue || v < 0 || v > 0x7fffffff) return fallback;
    return static_cast<int>(v);
}

// Returns 0 when the CSeq is missing. `atoi` also yields 0 for text that starts with no digits.
int CSeqNumber(const osip_message_t* msg) {
    if (msg == nullptr || msg->cseq == nullptr || msg->cseq->number == nullptr) return 0;
    return std::atoi(msg->cseq->number);
}

// Rewrites the CSeq number as one more than before, so "7" becomes "8".
// `osip_message_force_update` makes the message serialize from its fields again instead of from
// text it may have stored.
void BumpCSeq(osip_message_t* msg) {
    if (msg->cseq == nullptr) return;
    char num[16];
    std::snprintf(num, sizeof(num), "%d", CSeqNumber(msg) + 1);
    osip_free(msg->cseq->number);
    msg->cseq->number = osip_strdup(num);
    osip_message_force_update(msg);
}

// Gives the top Via a new branch made of the RFC 3261 magic cookie and 20 hex digits. It
// overwrites an existing branch or adds one, so a resent copy starts a new transaction.
void ResetTopVia(osip_message_t* msg) {
    auto* via = static_cast<osip_via_t*>(osip_list_get(&msg->vias, 0));
    if (via == nullptr) return;
    osip_generic_param_t* branch = nullptr;
    std::string value = "z9hG4bK" + RandomToken(20);
    if (osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch) == 0 && branch) {
        osip_free(branch->gvalue);
        branch->gvalue = osip_strdup(value.c_str());
    } else {
        osip_via_set_branch(via, osip_strdup(value.c_str()));
    }
    osip_message_force_update(msg);
}

// The first Route's host wins over the Request-URI host, so the local address is chosen toward the
// first hop. Returns an empty string when neither has a host.
std::string HostOfTarget(const osip_message_t* req) {
    osip_route_t* route = nullptr;
    if (osip_message_get_route(req, 0, &route) >= 0 && route && route->url && route->url->host) {
        return route->url->host;
    }
    if (req->req_uri && req->req_uri->host) return req->req_uri->host;
    return {};
}

bool WellFormed(const osip_message_t* m) {
    if (m->call_id == nullptr || m->call_id->number == nullptr) return false;
    if (m->from == nullptr || m->from->url == nullptr) return false;
    if (m->to == nullptr || m->to->url == nullptr) return false;
    if (m->cseq == nullptr || m->cseq->method == nullptr || m->cseq->number == nullptr) {
        return false;
    }
    char* end = nullptr;
    long n = std::strtol(m->cseq->number, &end, 10);
    // The CSeq number must be entirely digits within 0..2147483647. "12a" fails because `end`
    // stops at 'a', and "" fails because `end` stays at the start.
    if (end == m->cseq->number || *end != '\0' || n < 0 || n > 0x7fffffff) return false;
    auto* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
    if (via == nullptr || via->host == nullptr || via->protocol == nullptr) return false;
    if (MSG_IS_REQUEST(m)) {
        // Other schemes reach the request rules, which answer 416.
        if (m->req_uri == nullptr || (IsSipUri(m->req_uri) && m->req_uri->host == nullptr))
            return false;
        // A request's CSeq method must equal the method on its request line.
        if (std::strcmp(m->cseq->method, m->sip_method) != 0) return false;
    } else if (m->status_code < 100 || m->status_code > 699) {
        return false;
    }
    return true;
}

int BuildRequest(osip_message_t** out, const char* method, const char* to, const char* from,
                 const char* route, const char* requestUri) {
    if (out == nullptr) return -1;
    *out = nullptr;
    if (gStack == nullptr || method == nullptr || to == nullptr || from == nullptr ||
        to[0] == '\0' || from[0] == '\0') {
        return -1;
    }
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return -1;
    osip_message_set_method(m, osip_strdup(method));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    if (osip_message_set_to(m, to) != 0 || osip_message_set_from(m, from) != 0 ||
        m->to == nullptr || m->from == nullptr || m->to->url == nullptr ||
        m->from->url == nullptr) {
        osip_message_free(m);
        return -1;
    }
    // A new From tag of 10 hex digits is added to every request built here.
    osip_from_set_tag(m->from, osip_strdup(RandomToken(10).c_str()));
    osip_uri_t* uri = nullptr;
    // The Request-URI is parsed from `requestUri` when one is given; otherwise it is a copy of the
    // To URI.
    if (requestUri != nullptr) {
        if (osip_uri_init(&uri) != 0 || osip_uri_parse(uri, requestUri) != 0) {
            osip_uri_free(uri);
            osip_message_free(m);
            return -1;
        }
    } else if (osip_uri_clone(m->to->url, &uri) != 0) {
        osip_message_free(m);
        return -1;
    }
    // From here `m` owns `uri`, so later failures need only free `m`.
    osip_message_set_uri(m, uri);
    if (uri->host == nullptr) {
        osip_message_free(m);
        return -1;
    }
    if (route != nullptr && route[0] != '\0' && osip_message_set_route(m, route) != 0) {
        osip_message_free(m);
        return -1;
    }
    std::string host = HostOfTarget(m);
    std::string ip = LocalIpToward(host);
    // The Call-ID and the Via both carry the local address chosen toward the first hop.
    std::string callId = RandomToken(24) + "@" + ip;
    osip_message_set_call_id(m, callId.c_str());
    // The CSeq starts at 1, followed by the method.
    std::string cseq = std::string("1 ") + method;
    osip_message_set_cseq(m, cseq.c_str());
    osip_message_set_max_forwards(m, "70");
    char via[256];
    // The Via asks for rport and carries a fresh branch. The port comes from `gStack->port`.
    std::snprintf(via, sizeof(via), "SIP/2.0/UDP %s:%d;rport;branch=z9hG4bK%s", ip.c_str(),
                  gStack->port, RandomToken(20).c_str());
    osip_message_set_via(m, via);
    *out = m;
    return 0;
}

int BuildResponse(const osip_message_t* req, int status, osip_message_t** out) {
    *out = nullptr;
    if (req == nullptr || status < 100 || status > 699) return -1;
    osip_message_t* r = nullptr;
    if (osip_message_init(&r) != 0) return -1;
    osip_message_set_version(r, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(r, status);
    const char* reason = osip_message_get_reason(status);
    osip_message_set_reason_phrase(r, osip_strdup(reason ? reason : "Unknown"));
    // Every Via of the request is copied in order, so the answer retraces the request's path.
    for (int i = 0; i < osip_list_size(&req->vias); ++i) {
        osip_via_t* via = nullptr;
        osip_via_clone(static_cast<osip_via_t*>(osip_list_get(&req->vias, i)), &via);
        if (via) osip_list_add(&r->vias, via, -1);
    }
    osip_from_clone(req->from, &r->from);
    osip_to_clone(req->to, &r->to);
    osip_call_id_clone(req->call_id, &r->call_id);
    osip_cseq_clone(req->cseq, &r->cseq);
    osip_generic_param_t* tag = nullptr;
    // Any answer above 100 gets a To tag of its own when the request had none. A 100 keeps the To
    // header unchanged.
    if (status > 100 && r->to && osip_to_get_tag(r->to, &tag) != 0) {
        osip_to_set_tag(r->to, osip_strdup(RandomToken(10).c_str()));
    }
    // Any clone that failed leaves its field null; the half-built answer is then freed and -1
    // returned.
    if (r->from == nullptr || r->to == nullptr || r->call_id == nullptr || r->cseq == nullptr) {
        osip_message_free(r);
        return -1;
    }
    *out = r;
    return 0;
}

}  // namespace sipua

using namespace sipua;

extern "C" {

int eXosip_message_build_request(osip_message_t** message, const char* method, const char* to,
                                 const char* from, const char* route) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (message) *message = nullptr;
    // An empty method and INVITE, ACK or CANCEL are refused here with -1 before anything is built.
    if (method == nullptr || method[0] == '\0' || std::strcmp(method, "INVITE") == 0 ||
        std::strcmp(method, "ACK") == 0 || std::strcmp(method, "CANCEL") == 0) {
        return -1;
    }
    return BuildRequest(message, method, to, from, route);
}

int eXosip_message_send_request(osip_message_t* message) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    // The request goes out in a new client transaction marked OutRequest, and the caller receives
    // whatever `SendClientRequest` returns.
    return SendClientRequest(message, std::make_unique<TrContext>(TrContext{TrKind::OutRequest}));
}

int eXosip_message_build_answer(int tid, int status, osip_message_t** answer) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (answer) *answer = nullptr;
    osip_transaction_t* tr = FindTransaction(tid);
    if (answer == nullptr || tr == nullptr || tr->orig_request == nullptr) return -1;
    TrContext* ctx = ContextOf(tr);
    // Answers are built only for incoming transactions of kind InRequest or InDialog, and only
    // with a status from 101 to 699.
    if (ctx == nullptr || (ctx->kind != TrKind::InRequest && ctx->kind != TrKind::InDialog) ||
        status < 101 || status > 699) {
        return -1;
    }
    return BuildResponse(tr->orig_request, status, answer);
}

int eXosip_message_send_answer(int tid, int status, osip_message_t* answer) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    osip_transaction_t* tr = FindTransaction(tid);
    TrContext* ctx = tr ? ContextOf(tr) : nullptr;
    if (ctx == nullptr || (ctx->kind != TrKind::InRequest && ctx->kind != TrKind::InDialog) ||
        ctx->answered || (tr->state != NIST_TRYING && tr->state != NIST_PROCEEDING)) {
        if (answer) osip_message_free(answer);
        return -1;
    }
    // With no prepared answer, one is built from `status`, under the same 101..699 limit as
    // `eXosip_message_build_answer`.
    if (answer == nullptr) {
        if (status < 101 || status > 699 || BuildResponse(tr->orig_request, status, &answer) != 0) {
            return -1;
        }
    }
    return SendServerResponse(tr, answer);
}

int eXosip_options_send_answer(int tid, int status, osip_message_t* answer) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    osip_transaction_t* tr = FindTransaction(tid);
    // Only for a 2xx without a prepared answer is one built here, with an Allow header listing the
    // methods. All other cases pass straight to `eXosip_message_send_answer`, which checks the
    // transaction and status itself.
    if (answer == nullptr && tr && tr->orig_request && status >= 200 && status < 300) {
        if (BuildResponse(tr->orig_request, status, &answer) != 0) return -1;
        osip_message_set_allow(answer,
                               "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, MESSAGE, NOTIFY, "
                               "SUBSCRIBE, REFER, UPDATE, PRACK");
    }
    return eXosip_message_send_answer(tid, status, answer);
}

}  // extern "C"
