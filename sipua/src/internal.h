// Shared state of the user agent. Everything here is touched only with gLock held.
#pragma once

#include <eXosip2/eXosip.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sipua {

// What a transaction belongs to; stored as the transaction's instance pointer.
enum class TrKind {
    Register,     // our REGISTER
    OutRequest,   // our request outside a dialog (MESSAGE, OPTIONS...)
    InRequest,    // a request outside a dialog from the network
    Invite,       // our INVITE or re-INVITE
    InInvite,     // an INVITE or re-INVITE from the network
    OutDialog,    // our request inside a call (BYE, INFO, NOTIFY, CANCEL, PRACK...)
    InDialog,     // a request inside a call from the network
    Subscribe,    // our SUBSCRIBE
    InSubscribe,  // a SUBSCRIBE from the network
    OutNotify,    // our NOTIFY inside an incoming subscription
    InNotify,     // a NOTIFY for one of our subscriptions
};

struct TrContext {
    TrKind kind;
    int rid = 0;
    int cid = 0;
    int did = 0;
    int sid = 0;
    int nid = 0;
    bool answered = false;  // a final answer was handed to a server transaction
    std::int64_t createdMs = 0;
};

struct Registration {
    eXosip_reg_t pub{};  // handed to the application; strings point into the members below
    std::string aor, registrar, contact, callId;
    int cseq = 0;
    osip_message_t* last = nullptr;  // our copy of the last REGISTER sent
    int pendingTid = 0;              // transaction still waiting for a final answer
    int expiresSent = -1;
    int grant = -1;  // seconds granted by the last 2xx, -1 unknown
    std::int64_t sentAtMs = 0;
    int authAttempts = 0;
    std::string destHost;
    int destPort = 0;
    int failures = 0;              // failed attempts in a row
    std::int64_t retryAtMs = 0;    // when a failed registration is tried again, 0 for never
    std::int64_t notBeforeMs = 0;  // the registrar's Retry-After: no REGISTER of ours before it
    ~Registration();
};

struct AuthInfo {
    std::string username, userid, passwd, ha1, realm;
    std::string aor;  // "user@host:port" of the From it serves; "" for any From
};

struct Call;          // calls_internal.h
struct Subscription;  // subscriptions.cpp

using KeepAliveDest = std::pair<std::string, int>;  // registrar host and port

struct Stack {
    osip_t* osip = nullptr;
    int sock = -1;
    int wakeFd = -1;
    int port = 0;
    std::thread thread;
    std::atomic<bool> running{false};
    std::vector<std::unique_ptr<Registration>> regs;
    int nextRid = 1;
    std::vector<AuthInfo> auth;
    std::map<std::string, unsigned> nonceCounts;
    std::map<std::string, int> requestAuthAttempts;  // by Call-ID, requests outside a dialog
    std::vector<osip_transaction_t*> garbage;
    int keepAliveSec = 0;
    std::map<KeepAliveDest, std::int64_t> keepAliveAtMs;  // next keep-alive per registrar address
    int maxServerTransactions = 1024;                     // beyond this, new requests get 503
    int registerRetrySec = 30;  // base of the backoff after a failed registration
    int ringTimeoutSec = 180;   // an incoming INVITE left unanswered this long gets 480
    std::mt19937_64 rng{std::random_device{}()};
};

extern std::recursive_mutex gLock;
extern Stack* gStack;  // null when not initialised

// ---- core.cpp
void Wake();
// ---- clock.cpp
bool TestClockInstalled();
void PushEvent(eXosip_event_t* ev);
eXosip_event_t* NewEvent(eXosip_event_type_t type, const osip_message_t* request,
                         const osip_message_t* response, int tid);
osip_transaction_t* FindTransaction(int tid);
TrContext* ContextOf(osip_transaction_t* tr);
// Starts a client transaction for `req` (ownership passes, also on failure); tid or -1.
int SendClientRequest(osip_message_t* req, std::unique_ptr<TrContext> ctx);
// Queues a response on a server transaction (ownership of `resp` passes); 0 or -1.
int SendServerResponse(osip_transaction_t* tr, osip_message_t* resp);
int SendRaw(const std::string& host, int port, const char* data, size_t len);
// Handles a datagram as if it had arrived from ip:port (the receive path).
void HandleDatagram(const char* buf, size_t len, const char* ip, int port);

// ---- message.cpp
std::string RandomToken(size_t hexDigits);
std::string LocalIpToward(const std::string& host);
// A request outside a dialog; `requestUri` overrides the To URI as target.
int BuildRequest(osip_message_t** out, const char* method, const char* to, const char* from,
                 const char* route, const char* requestUri = nullptr);
int BuildResponse(const osip_message_t* req, int status, osip_message_t** out);
void ResetTopVia(osip_message_t* msg);
void BumpCSeq(osip_message_t* msg);
int CSeqNumber(const osip_message_t* msg);
std::string HostOfTarget(const osip_message_t* req);
int HeaderInt(const osip_message_t* msg, const char* name, int fallback);
void SetHeader(osip_message_t* msg, const char* name, const char* value);
bool WellFormed(const osip_message_t* msg);
std::string UriUser(const osip_uri_t* uri);
std::string Unquote(const char* s);
int Status(const osip_message_t* msg);

// ---- rules.cpp: true when the message was answered or dropped there
bool IsSipUri(const osip_uri_t* uri);
// Before transaction matching (505, 400, 501, 416, 420), answered statelessly.
bool RefuseRequest(const osip_message_t* req, const char* buf, size_t len);
// A request that would start a server transaction beyond the cap: 503.
bool RefuseForLoad(const osip_message_t* req);
bool DiscardResponse(const osip_message_t* resp);
// Answers `req` without a transaction, toward its top Via (received and rport set).
void AnswerStateless(const osip_message_t* req, int status, const char* header = nullptr,
                     const std::string& value = {});
// A request the parser refused: 400, 416 or 501 to its source when the headers an answer needs
// can be read.
void AnswerUnparsed(const char* buf, size_t len, const char* ip, int port);

// ---- auth.cpp
// Adds credentials answering the challenges in `challenge` to `req`; 0 when at least one was added.
int AddCredentials(osip_message_t* req, const osip_message_t* challenge);
void StripCredentials(osip_message_t* req);

// ---- register.cpp
Registration* FindRegistration(int rid);
void OnRegisterAnswer(osip_transaction_t* tr, TrContext* ctx, const osip_message_t* resp);
void OnRegisterTimeout(osip_transaction_t* tr, TrContext* ctx);
void OnTransactionGone(osip_transaction_t* tr, TrContext* ctx);
void SendKeepAlives();
// An ICMP error said nobody listens at ip:port for the datagram it quotes: the waiting client
// transaction toward there whose top Via branch the quote names fails at once. A quote that does
// not hold a whole branch, or names none of ours, changes nothing.
void FailTransactionQuoted(const std::string& ip, int port, std::string_view quote);
// The branch of the first Via in a quoted datagram, when the quote holds it whole.
std::optional<std::string> QuotedBranch(std::string_view quote);
// When SendKeepAlives next has work (NowMs base); INT64_MAX for never.
std::int64_t NextKeepAliveMs();
int RetryRegistrationWithAuth(int rid, const osip_message_t* challenge);

// ---- dialog.cpp: helpers shared by calls and subscriptions
int NextDialogId();
// A request inside `d` (CSeq taken from the dialog, except for ACK which the caller sets).
int BuildInDialog(osip_dialog_t* d, const char* method, osip_message_t** out);
// Sends without a transaction (ACK for a 2xx) along the route set.
int SendStateless(const osip_message_t* msg);
void SetTag(osip_from_t* header, const char* tag);
std::string TagOf(const osip_from_t* header);
// Our Contact value for a message whose local party is `local`.
std::string ContactFor(const osip_from_t* local, const std::string& towardHost);
// The SDP body of a message ("" when there is none).
std::string SdpBody(const osip_message_t* msg);
int SubscriptionState(const osip_message_t* msg, int* reason);
void KeepLastHeader(osip_message_t* msg, const char* name);

// ---- subscriptions.cpp
bool DispatchSubscriptionRequest(osip_event_t* evt);
void OnSubscriptionClientAnswer(osip_transaction_t* tr, TrContext* ctx, const osip_message_t* resp);
void OnSubscriptionClientTimeout(osip_transaction_t* tr, TrContext* ctx);
void OnSubscriptionServerRequest(osip_transaction_t* tr, TrContext* ctx);
int SubscriptionDefaultAction(eXosip_event_t* je);
void RefreshSubscriptions();
// When RefreshSubscriptions next has work (NowMs base); INT64_MAX for never.
std::int64_t NextSubscriptionWorkMs();
void FreeSubscriptions();

// ---- calls.cpp, call_incoming.cpp, call_answers.cpp (dialogs); the hooks return true when they
// took the event
bool DispatchNewRequest(osip_event_t* evt);
bool DispatchStrayResponse(osip_event_t* evt);
void OnInviteClientMessage(int type, osip_transaction_t* tr, osip_message_t* msg);
void OnInviteServerMessage(int type, osip_transaction_t* tr, osip_message_t* msg);
void OnDialogClientAnswer(osip_transaction_t* tr, TrContext* ctx, const osip_message_t* resp);
void OnDialogClientTimeout(osip_transaction_t* tr, TrContext* ctx);
void OnDialogServerRequest(osip_transaction_t* tr, TrContext* ctx);
void OnCallTransactionGone(osip_transaction_t* tr, TrContext* ctx);
int CallDefaultAction(eXosip_event_t* je);
void RefreshCalls();
// Repeats our unacknowledged 2xx answers (transport thread).
void RepeatAnswers();
// Declines incoming calls left ringing beyond the ring timeout (transport thread).
void ExpireRinging();
// Sends re-INVITEs refused with 491 again once their wait is over (transport thread).
void RetryGlare();
// When (NowMs) ExpireRinging or RetryGlare next has work; INT64_MAX when neither has any.
std::int64_t NextCallTimerMs();
// Milliseconds until RepeatAnswers next has work (steady clock); INT64_MAX for never.
std::int64_t NextAnswerRepeatInMs();
// The last SDP body sent (local) or received in a call's dialog.
std::string CallSdp(int did, bool local);
void FreeCalls();

}  // namespace sipua
