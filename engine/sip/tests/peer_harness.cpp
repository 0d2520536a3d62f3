/*
 * Harness for SIP tests against sipp on loopback. Stack runs eXosip on a UDP port with a thread
 * that does the event thread's work under the eXosip lock: it records realms from 401/407, runs
 * default actions and refreshes, and updates account state on registration results. Events the
 * default action did not handle are queued, and tests take them with wait, which hands each event
 * out once. Sipp writes a scenario file and starts sipp, and received_messages parses sipp's log
 * into osip messages. The string helpers build scenario XML. Peer gives every test an empty call
 * table, no accounts and a fresh Stack.
 */
#include "peer_harness.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/engine/sip/sdp.h"

namespace peer {

namespace {

// What the SIP event thread does with a challenge: the realm goes to the challenged identity.
void remember_realm(const eXosip_event_t& je) {
    osip_from_t* from = osip_message_get_from(je.request);
    if (from == nullptr || from->url == nullptr || from->url->username == nullptr) return;
    std::string host = from->url->host != nullptr ? from->url->host : "";
    if (from->url->port != nullptr) host += std::string(":") + from->url->port;
    osip_www_authenticate_t* www = nullptr;
    if (osip_message_get_www_authenticate(je.response, 0, &www) >= 0 && www != nullptr)
        sip_account_set_realm(from->url->username, host.c_str(), www->realm);
    osip_proxy_authenticate_t* proxy = nullptr;
    if (osip_message_get_proxy_authenticate(je.response, 0, &proxy) >= 0 && proxy != nullptr)
        sip_account_set_realm(from->url->username, host.c_str(), proxy->realm);
}

// Only an Expires header whose value is exactly "0" counts as an unregistration.
bool unregistration(const eXosip_event_t& je) {
    osip_header_t* expires = nullptr;
    return je.request != nullptr && osip_message_get_expires(je.request, 0, &expires) >= 0 &&
           expires != nullptr && expires->hvalue != nullptr && std::string(expires->hvalue) == "0";
}

// Events already returned by wait. This set is global, so it is cleared when the Stack that owns
// those events is destroyed.
std::set<const eXosip_event_t*> g_taken;

}  // namespace

// If init or listen fails, ok_ stays false, no thread starts, and the destructor does nothing. A
// listen failure also undoes the init.
Stack::Stack(int port) {
    if (eXosip_init() != 0) return;
    if (eXosip_listen_addr(IPPROTO_UDP, "0.0.0.0", port, AF_INET, 0) != 0) {
        eXosip_quit();
        return;
    }
    ok_ = true;
    thread_ = std::thread([this] { loop(); });
}

// The thread is joined before eXosip_quit so it never runs against a stopped stack. Freeing the
// queued events makes every pointer returned by wait invalid.
Stack::~Stack() {
    if (!ok_) return;
    stop_ = true;
    thread_.join();
    eXosip_quit();
    for (eXosip_event_t* je : events_) eXosip_event_free(je);
    g_taken.clear();
}

void Stack::loop() {
    while (!stop_) {
        // The 50 ms timeout bounds how long stop_ can go unchecked.
        eXosip_event_t* je = eXosip_event_wait(0, 50);
        eXosip_lock();
        if (je != nullptr && je->request != nullptr && je->response != nullptr &&
            (je->response->status_code == 401 || je->response->status_code == 407))
            remember_realm(*je);
        // 0 means the default action handled the event, for example by answering a challenge. Such
        // events are freed below and never queued.
        int acted = je != nullptr ? eXosip_default_action(je) : -1;
        eXosip_automatic_refresh();
        // A successful unregistration drops both the registration and its account. Any other
        // success marks the account registered and stores its period and service route.
        if (je != nullptr && je->type == EXOSIP_REGISTRATION_SUCCESS && unregistration(*je)) {
            // The answer to an unregistration ends the identity.
            eXosip_register_remove(je->rid);
            sip_account_remove(je->rid, SIP_ACCOUNT_BY_REG_ID);
        } else if (je != nullptr && je->type == EXOSIP_REGISTRATION_SUCCESS) {
            sip_account_set_state_by_reg_id(je->rid, 1);
            update_registration_period(je);
            if (je->response != nullptr) capture_service_route(je->rid, je->response);
        }
        eXosip_unlock();
        if (je == nullptr) continue;
        if (acted == 0) {
            eXosip_event_free(je);
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            events_.push_back(je);
        }
        cv_.notify_all();
    }
}

// Scans the queue in arrival order for the first event that is not yet taken and matches. The scan
// reruns on each notify until the timeout, which returns null. The match is marked taken, so
// waiting three times for EXOSIP_CALL_ANSWERED yields three different events.
const eXosip_event_t* Stack::wait(const std::function<bool(const eXosip_event_t&)>& match,
                                  std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const eXosip_event_t* found = nullptr;
    cv_.wait_for(lock, timeout, [&] {
        for (const eXosip_event_t* je : events_) {
            if (!g_taken.count(je) && match(*je)) {
                found = je;
                return true;
            }
        }
        return false;
    });
    if (found != nullptr) g_taken.insert(found);
    return found;
}

std::string Message::method() const {
    return sip && sip->sip_method != nullptr ? sip->sip_method : "";
}

// Like the other getters, this returns an empty string when parsing failed or the field is absent.
std::string Message::header(const char* name) const {
    osip_header_t* h = nullptr;
    if (!sip || osip_message_header_get_byname(sip.get(), name, 0, &h) < 0 || h == nullptr ||
        h->hvalue == nullptr)
        return "";
    return h->hvalue;
}

std::string Message::body() const {
    osip_body_t* b = nullptr;
    if (!sip || osip_message_get_body(sip.get(), 0, &b) < 0 || b == nullptr) return "";
    // The length is used, so the body is not cut at an embedded NUL.
    return std::string(b->body, b->length);
}

std::string Message::content_type() const {
    char* text = nullptr;
    if (!sip || sip->content_type == nullptr ||
        osip_content_type_to_str(sip->content_type, &text) != 0)
        return "";
    std::string s = text;
    osip_free(text);
    return s;
}

// Each Route entry comes back as its own string, so a comma-separated header shows up as several
// entries.
std::vector<std::string> Message::routes() const {
    std::vector<std::string> out;
    for (int i = 0; sip && i < osip_list_size(&sip->routes); ++i) {
        char* text = nullptr;
        auto* r = static_cast<osip_route_t*>(osip_list_get(&sip->routes, i));
        if (osip_route_to_str(r, &text) == 0) {
            out.emplace_back(text);
            osip_free(text);
        }
    }
    return out;
}

std::string Message::from_user() const {
    osip_from_t* from = sip ? osip_message_get_from(sip.get()) : nullptr;
    return from != nullptr && from->url != nullptr && from->url->username != nullptr
               ? from->url->username
               : "";
}

// Each "{key}" mark is replaced at every place it occurs before the scenario is written.
Sipp::Sipp(const tk::TempDir& dir, const std::string& name, std::string xml,
           std::map<std::string, std::string> vars, int calls, const std::string& target) {
    for (const auto& [key, value] : vars) {
        const std::string mark = "{" + key + "}";
        for (size_t at = xml.find(mark); at != std::string::npos; at = xml.find(mark, at))
            xml.replace(at, mark.size(), value);
    }
    const tk::fs::path scenario = dir / (name + ".xml");
    // The scenario file must be complete before sipp is started on it.
    FILE* f = std::fopen(scenario.c_str(), "w");
    std::fwrite(xml.data(), 1, xml.size(), f);
    std::fclose(f);
    // Its own media port, so that sipps of tests running side by side do not collide.
    sipp_ = std::make_unique<tk::Sipp>(scenario.string(), target,
                                       std::vector<std::string>{"-m", std::to_string(calls), "-mp",
                                                                std::to_string(tk::FreeUdpPort())});
}

// The log is split at separator lines, and only blocks that mention a received message are kept.
// The message starts after the block's first blank line. A message that fails to parse is still
// returned, with its text and a null sip. An empty method keeps all messages.
std::vector<Message> received_messages(const std::string& log, const std::string& method) {
    static const std::string kSeparator = "----------------------------------------------- ";
    static const std::string kReceived = "message received";
    std::vector<Message> out;
    for (size_t at = log.find(kSeparator); at != std::string::npos;) {
        size_t next = log.find(kSeparator, at + kSeparator.size());
        // For the last block, next is npos, which substr takes as "to the end".
        std::string block = log.substr(at, next == std::string::npos ? next : next - at);
        at = next;
        size_t start = block.find("\n\n");
        if (block.find(kReceived) == std::string::npos || start == std::string::npos) continue;
        Message m;
        m.text = block.substr(start + 2);
        osip_message_t* sip = nullptr;
        osip_message_init(&sip);
        if (osip_message_parse(sip, m.text.data(), m.text.size()) != 0) {
            osip_message_free(sip);
            sip = nullptr;
        }
        m.sip = std::shared_ptr<osip_message_t>(sip, [](osip_message_t* p) {
            if (p != nullptr) osip_message_free(p);
        });
        if (method.empty() || m.method() == method) out.push_back(std::move(m));
    }
    return out;
}

// An answer to the request just received, with the headers that every answer copies.
std::string answer(const std::string& status, const std::string& extra, bool new_tag) {
    // A registrar's answer lists the bindings instead of its own Contact.
    const char* contact = extra.find("Contact:") == std::string::npos
                              ? "Contact: <sip:[local_ip]:[local_port];transport=[transport]>\n"
                              : "";
    // With new_tag, the To gets a tag, as a first answer that opens a dialog needs. {CONTACT} is
    // filled below, and 9 is that mark's length.
    std::string text = R"(
  <send><![CDATA[
SIP/2.0 )" + status + R"(
[last_Via:]
[last_From:]
[last_To:])" + (new_tag ? ";tag=[pid]SIPpTag01[call_number]" : "") +
                       R"(
[last_Call-ID:]
[last_CSeq:]
{CONTACT})" + extra +
                       R"(Content-Length: 0

]]></send>)";
    text.replace(text.find("{CONTACT}"), 9, contact);
    return text;
}

// A 200 OK whose SDP offers PCMU and telephone-event. sipp fills in [len] and [media_port].
std::string answer_with_sdp(bool new_tag) {
    return R"(
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:])" +
           std::string(new_tag ? ";tag=[pid]SIPpTag01[call_number]" : "") +
           R"(
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=[transport]>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=peer 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0 101
a=rtpmap:0 PCMU/8000
a=rtpmap:101 telephone-event/8000
]]></send>)";
}

// Wraps the given steps in the scenario document sipp reads.
std::string scenario(const std::string& body) {
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="peer">)" +
           body + "\n</scenario>\n";
}

// A registrar that challenges each account once, then a callee that is busy.
sip_account account(const std::string& user, const std::string& password,
                    const std::string& server) {
    // Builds an account from its three inputs, using the same password for both password fields.
    sip_account a;
    a.identity = "sip:" + user + "@" + server;
    a.registrar = "sip:" + server;
    a.domain = server;
    a.auth_user = a.user = user;
    a.password = a.user_password = password;
    return a;
}

// An account that counts as registered without a REGISTER having been sent.
int registered_account(const std::string& user, const std::string& server, int fake_rid) {
    // Returns the new account's id. The made-up registration id should differ between accounts in
    // one test, because the state and the routes are set by that id.
    int id = sip_account_add(account(user, "pw", server));
    sip_account_set_reg_id(id, fake_rid, SIP_ACCOUNT_BY_ID);
    sip_account_set_state_by_reg_id(fake_rid, 1);
    return id;
}

// Matches one event type for one call id.
std::function<bool(const eXosip_event_t&)> event_of(eXosip_event_type_t type, int cid) {
    return [type, cid](const eXosip_event_t& je) { return je.type == type && je.cid == cid; };
}

// Matches either outcome of the registration with this id.
std::function<bool(const eXosip_event_t&)> registration_event(int rid) {
    return [rid](const eXosip_event_t& je) {
        return je.rid == rid &&
               (je.type == EXOSIP_REGISTRATION_SUCCESS || je.type == EXOSIP_REGISTRATION_FAILURE);
    };
}

// Mirrors the unit fixture: first lookup, then reset. "10500" is the RTP port text the tests also
// pass to place_call.
void Peer::SetUp() {
    line_index_of_cid(0);
    calltable_reset();
    sip_account_remove(-1, 0);
    codec_preference = 1;
    local_rtp_port_text = "10500";
    stack = std::make_unique<Stack>(stack_port);
    ASSERT_TRUE(stack->ok());
}

// The stack goes first, so its thread has stopped touching accounts before they are removed.
void Peer::TearDown() {
    stack.reset();
    sip_account_remove(-1, 0);
}

}  // namespace peer
