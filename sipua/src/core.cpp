// Start-up, the transport thread, osip2's transaction callbacks and the event queue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "internal.h"
#include "sipua/testing.h"
#include "telvaro/platform/log.h"

namespace sipua {

// Guards the stack, the calls and osip. It is recursive, so code that already holds it, like the
// transport thread's passes or an application between eXosip_lock and eXosip_unlock, can call
// functions that take it again.
std::recursive_mutex gLock;
// Null before eXosip_init and after eXosip_quit; it is set and cleared under gLock.
Stack* gStack = nullptr;

namespace {

// The queue has its own lock: the application waits on it without holding gLock.
std::mutex gQueueLock;
// Signalled on each push, and at quit to wake every waiter.
std::condition_variable gQueueCv;
std::deque<eXosip_event_t*> gQueue;
// True between init and quit; events pushed while it is false are freed instead of queued.
bool gQueueOpen = false;
// Counts the queued events (a semaphore eventfd), so it polls readable while one waits.
int gQueueFd = -1;

// With EFD_SEMAPHORE each write adds 1 and each read takes 1, so the count follows the queue
// length and the fd is readable exactly while an event waits. Both calls are non-blocking and
// their results are ignored; with fd -1 it does nothing.
void CountQueued(bool up) {
    if (gQueueFd < 0) return;
    uint64_t v = 1;
    [[maybe_unused]] ssize_t r = up ? write(gQueueFd, &v, sizeof v) : read(gQueueFd, &v, sizeof v);
}

// Called at the start of eXosip_init, before gLock is taken.
eXosip_init_hook_t gInitHook = nullptr;

// Transactions without an answer from the application are dropped after this long, so a request
// that nobody answers cannot pin memory forever.
constexpr std::int64_t kUnansweredServerMs = 64 * 500;

// Frees the message clones an event owns, not the event itself.
void FreeEventMessages(eXosip_event_t* ev) {
    if (ev->request) osip_message_free(ev->request);
    if (ev->response) osip_message_free(ev->response);
    if (ev->ack) osip_message_free(ev->ack);
}

// Fills an IPv4 address with host and port. A dotted address is used as it is; otherwise the first
// IPv4 result of a name lookup. False when the name does not resolve.
bool ResolveHost(const std::string& host, int port, sockaddr_in* out) {
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    out->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// osip's send callback: serializes the message and sends it as one datagram, with a port of 0 or
// less meaning 5060. It returns SendRaw's result, so soft send errors count as sent and leave the
// datagram to retransmission.
int CbSend(osip_transaction_t*, osip_message_t* sip, char* host, int port, int) {
    if (gStack == nullptr || host == nullptr) return -1;
    char* text = nullptr;
    size_t len = 0;
    if (osip_message_to_str(sip, &text, &len) != 0 || text == nullptr) return -1;
    int rc = SendRaw(host, port > 0 ? port : 5060, text, len);
    osip_free(text);
    return rc;
}

// osip's kill callback. The transaction leaves osip's lists and its owner is told: the
// registration code for Register, the call code for every other kind (which ignores contexts
// without a call). Freeing waits for CollectGarbage, since osip may still be working on tr when it
// calls back.
void CbKill(int, osip_transaction_t* tr) {
    osip_remove_transaction(gStack->osip, tr);
    TrContext* ctx = ContextOf(tr);
    if (ctx != nullptr) {
        if (ctx->kind == TrKind::Register) {
            OnTransactionGone(tr, ctx);
        } else {
            OnCallTransactionGone(tr, ctx);
        }
    }
    gStack->garbage.push_back(tr);
}

// Picks the event for an answer to a request sent outside any dialog: 100 becomes proceeding, 202
// answered and 404 request failure.
eXosip_event_type_t OutRequestEvent(int status) {
    if (status < 200) return EXOSIP_MESSAGE_PROCEEDING;
    if (status < 300) return EXOSIP_MESSAGE_ANSWERED;
    if (status < 400) return EXOSIP_MESSAGE_REDIRECTED;
    if (status < 500) return EXOSIP_MESSAGE_REQUESTFAILURE;
    if (status < 600) return EXOSIP_MESSAGE_SERVERFAILURE;
    return EXOSIP_MESSAGE_GLOBALFAILURE;
}

// Routes answers to our non-INVITE requests by the context's kind; transactions without a context
// are ignored.
void CbNictAnswer(int, osip_transaction_t* tr, osip_message_t* resp) {
    TrContext* ctx = ContextOf(tr);
    if (ctx == nullptr) return;
    switch (ctx->kind) {
        case TrKind::Register:
            OnRegisterAnswer(tr, ctx, resp);
            break;
        case TrKind::OutRequest: {
            int status = Status(resp);
            // A final answer other than a 401/407 challenge ends that request's authentication
            // tally, which is kept per Call-ID (an empty key when there is none). A challenge
            // keeps the tally for the retry.
            if (status >= 200 && status != 401 && status != 407) {
                gStack->requestAuthAttempts.erase(
                    tr->callid && tr->callid->number ? tr->callid->number : "");
            }
            PushEvent(NewEvent(OutRequestEvent(status), tr->orig_request, resp, tr->transactionid));
            break;
        }
        default:
            OnDialogClientAnswer(tr, ctx, resp);
            break;
    }
}

// Handles non-INVITE requests that got no final answer in time, routed like answers; the event
// carries no response.
void CbNictTimeout(int, osip_transaction_t* tr, osip_message_t*) {
    TrContext* ctx = ContextOf(tr);
    if (ctx == nullptr) return;
    switch (ctx->kind) {
        case TrKind::Register:
            OnRegisterTimeout(tr, ctx);
            break;
        case TrKind::OutRequest:
            PushEvent(NewEvent(EXOSIP_MESSAGE_REQUESTFAILURE, tr->orig_request, nullptr,
                               tr->transactionid));
            break;
        default:
            OnDialogClientTimeout(tr, ctx);
            break;
    }
}

// Treats a send failure as the transaction timing out: non-INVITE requests go through
// CbNictTimeout, INVITEs as an ICT timeout. Errors of server transactions are not reported.
void CbTransportError(int type, osip_transaction_t* tr, int) {
    if (type == OSIP_NICT_TRANSPORT_ERROR) CbNictTimeout(0, tr, nullptr);
    if (type == OSIP_ICT_TRANSPORT_ERROR)
        OnInviteClientMessage(OSIP_ICT_STATUS_TIMEOUT, tr, nullptr);
}

// Handles new non-INVITE requests that got a server transaction. Those outside a dialog reach the
// application as EXOSIP_MESSAGE_NEW; the others go to the dialog and subscription code.
void CbNistRequest(int, osip_transaction_t* tr, osip_message_t* req) {
    TrContext* ctx = ContextOf(tr);
    if (ctx == nullptr) return;
    if (ctx->kind == TrKind::InRequest) {
        PushEvent(NewEvent(EXOSIP_MESSAGE_NEW, req, nullptr, tr->transactionid));
    } else {
        OnDialogServerRequest(tr, ctx);
    }
}

void CbIct(int type, osip_transaction_t* tr, osip_message_t* msg) {
    OnInviteClientMessage(type, tr, msg);
}
void CbIst(int type, osip_transaction_t* tr, osip_message_t* msg) {
    OnInviteServerMessage(type, tr, msg);
}
void CbIgnore(int, osip_transaction_t*, osip_message_t*) {}

// Every message callback is first set to CbIgnore, so an osip event this stack does not handle
// does nothing. The ICT and IST loops rely on osip's enum keeping those callbacks in one
// contiguous range.
void InstallCallbacks(osip_t* osip) {
    osip_set_cb_send_message(osip, CbSend);
    for (int t = 0; t < OSIP_MESSAGE_CALLBACK_COUNT; ++t)
        osip_set_message_callback(osip, t, CbIgnore);
    for (int t : {OSIP_NICT_STATUS_1XX_RECEIVED, OSIP_NICT_STATUS_2XX_RECEIVED,
                  OSIP_NICT_STATUS_3XX_RECEIVED, OSIP_NICT_STATUS_4XX_RECEIVED,
                  OSIP_NICT_STATUS_5XX_RECEIVED, OSIP_NICT_STATUS_6XX_RECEIVED}) {
        osip_set_message_callback(osip, t, CbNictAnswer);
    }
    osip_set_message_callback(osip, OSIP_NICT_STATUS_TIMEOUT, CbNictTimeout);
    for (int t : {OSIP_NIST_REGISTER_RECEIVED, OSIP_NIST_BYE_RECEIVED, OSIP_NIST_OPTIONS_RECEIVED,
                  OSIP_NIST_INFO_RECEIVED, OSIP_NIST_CANCEL_RECEIVED, OSIP_NIST_NOTIFY_RECEIVED,
                  OSIP_NIST_SUBSCRIBE_RECEIVED, OSIP_NIST_UNKNOWN_REQUEST_RECEIVED}) {
        osip_set_message_callback(osip, t, CbNistRequest);
    }
    for (int t = OSIP_ICT_INVITE_SENT; t <= OSIP_ICT_STATUS_3456XX_RECEIVED_AGAIN; ++t) {
        osip_set_message_callback(osip, t, CbIct);
    }
    osip_set_message_callback(osip, OSIP_ICT_STATUS_TIMEOUT, CbIct);
    for (int t = OSIP_IST_INVITE_RECEIVED; t <= OSIP_IST_STATUS_3456XX_SENT_AGAIN; ++t) {
        osip_set_message_callback(osip, t, CbIst);
    }
    for (int t = 0; t < OSIP_KILL_CALLBACK_COUNT; ++t)
        osip_set_kill_transaction_callback(osip, t, CbKill);
    for (int t = 0; t < OSIP_TRANSPORT_ERROR_CALLBACK_COUNT; ++t) {
        osip_set_transport_error_callback(osip, t, CbTransportError);
    }
}

// Deletes the context before osip frees the transaction. Callers must already have taken tr out of
// osip's lists, which osip_transaction_free2 does not do.
void FreeTransaction(osip_transaction_t* tr) {
    delete ContextOf(tr);
    osip_transaction_set_your_instance(tr, nullptr);
    osip_transaction_free2(tr);
}

// The list is moved out before freeing; clear() is needed because a moved-from vector is only
// guaranteed valid, not empty.
void CollectGarbage() {
    auto garbage = std::move(gStack->garbage);
    gStack->garbage.clear();
    for (osip_transaction_t* tr : garbage) FreeTransaction(tr);
}

// Server transactions that the application never answered.
void DropUnanswered() {
    std::int64_t now = NowMs();
    for (osip_list_t* list : {&gStack->osip->osip_nist_transactions}) {
        for (int i = 0; i < osip_list_size(list);) {
            auto* tr = static_cast<osip_transaction_t*>(osip_list_get(list, i));
            TrContext* ctx = ContextOf(tr);
            if (ctx != nullptr && !ctx->answered && tr->state == NIST_TRYING &&
                now - ctx->createdMs > kUnansweredServerMs) {
                osip_remove_transaction(gStack->osip, tr);
                FreeTransaction(tr);
                continue;
            }
            ++i;
        }
    }
}

// Timers run first so that the events they add are handled in the same pass; transactions killed
// during the pass are freed at its end.
void RunOsip() {
    osip_t* osip = gStack->osip;
    osip_timers_ict_execute(osip);
    osip_timers_ist_execute(osip);
    osip_timers_nict_execute(osip);
    osip_timers_nist_execute(osip);
    // Answers before new requests: a NOTIFY must not overtake the 202 that precedes it.
    osip_ist_execute(osip);
    osip_nist_execute(osip);
    osip_ict_execute(osip);
    osip_nict_execute(osip);
    osip_retransmissions_execute(osip);
    CollectGarbage();
}

// ICMP errors queued on the socket (IP_RECVERR): "port unreachable" and its kin mean nobody
// listens at that address, so the transaction whose datagram the error quotes fails now instead
// of after its timeout. Anyone can send such an error, so only the quote (the kernel hands over
// the quoted UDP payload) ties it to a transaction.
void ReceiveErrors() {
    // Reads at most 64 errors per pass, so one pass stays bounded.
    for (int n = 0; n < 64; ++n) {
        char data[2048];  // an ICMP error quotes at most 576 bytes of the datagram
        char control[512];
        sockaddr_in offender{};
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_name = &offender;
        msg.msg_namelen = sizeof offender;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // With IP_RECVERR the kernel puts the original destination of the failed datagram in
        // msg_name and the quoted payload in data, and quoted is its length. A negative result,
        // such as an empty queue, ends the pass.
        const ssize_t quoted = recvmsg(gStack->sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (quoted < 0) return;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err err{};
            std::memcpy(&err, CMSG_DATA(c), sizeof err);
            // Only ICMP errors are used; errors of other origins are skipped.
            if (err.ee_origin != SO_EE_ORIGIN_ICMP || err.ee_type != 3 /* unreachable */) continue;
            // The destination has to be a full IPv4 address so it can be compared with a
            // transaction's.
            if (msg.msg_namelen < sizeof offender || offender.sin_family != AF_INET) continue;
            char ip[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &offender.sin_addr, ip, sizeof ip);
            FailTransactionQuoted(ip, ntohs(offender.sin_port),
                                  std::string_view(data, static_cast<size_t>(quoted)));
        }
    }
}

void ReceiveAll() {
    // One spare byte keeps the datagram NUL-terminated for the parser.
    static thread_local std::vector<char> buf(65536);
    // Reads at most 64 datagrams per pass. A read that returns 0 or fails (e.g. nothing left) ends
    // the pass. The buffer is allocated once per thread and reused.
    for (int n = 0; n < 64; ++n) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        ssize_t len = recvfrom(gStack->sock, buf.data(), buf.size() - 1, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (len <= 0) return;
        buf[static_cast<size_t>(len)] = '\0';
        char ip[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        // The source address and port are passed on so a request's Via can record where it came
        // from.
        HandleDatagram(buf.data(), static_cast<size_t>(len), ip, ntohs(from.sin_port));
        // A new request is dispatched at once, an answer waits in its transaction: run them before
        // the next datagram, so that a NOTIFY never overtakes the 200 that came before it.
        osip_t* osip = gStack->osip;
        osip_ist_execute(osip);
        osip_nist_execute(osip);
        osip_ict_execute(osip);
        osip_nict_execute(osip);
    }
}

// When DropUnanswered next has work (NowMs base); INT64_MAX for never.
std::int64_t NextUnansweredDropMs() {
    std::int64_t next = INT64_MAX;
    osip_list_t* list = &gStack->osip->osip_nist_transactions;
    for (int i = 0; i < osip_list_size(list); ++i) {
        auto* tr = static_cast<osip_transaction_t*>(osip_list_get(list, i));
        TrContext* ctx = ContextOf(tr);
        if (ctx != nullptr && !ctx->answered && tr->state == NIST_TRYING)
            next = std::min(next, ctx->createdMs + kUnansweredServerMs + 1);
    }
    return next;
}

// Milliseconds until the transport thread has timed work: a transaction timer, a repeated
// answer, a keep-alive or a request to give up on. Nothing else wakes it but a datagram or Wake().
int SleepMs() {
    timeval tv{};
    osip_timers_gettimeout(gStack->osip, &tv);
    // Rounds osip's timeout up to whole milliseconds: 1 s and 200 µs gives 1001. The Next*Ms times
    // are absolute and are made relative here; a time already past gives a negative value, which
    // is clamped to 0.
    std::int64_t ms = static_cast<std::int64_t>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    ms = std::min(ms, NextAnswerRepeatInMs());
    const std::int64_t now = NowMs();
    for (std::int64_t at : {NextKeepAliveMs(), NextUnansweredDropMs(), NextCallTimerMs()}) {
        if (at != INT64_MAX) ms = std::min(ms, at - now);
    }
    // A test that moves its clock forward does not wake us; look at it often.
    if (TestClockInstalled()) ms = std::min<std::int64_t>(ms, 50);
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

// Each turn computes the wait under gLock, polls without it so the application can use the stack
// meanwhile, then does all timed work under gLock. running is checked again after the lock is
// taken, because eXosip_quit clears it and then waits for this thread.
void TransportLoop() {
    while (gStack->running.load()) {
        int waitMs;
        {
            std::lock_guard<std::recursive_mutex> lock(gLock);
            waitMs = SleepMs();
        }
        pollfd fds[2] = {{gStack->sock, POLLIN, 0}, {gStack->wakeFd, POLLIN, 0}};
        poll(fds, 2, waitMs);
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            // A plain eventfd read resets its counter to 0, so several Wake calls cost one
            // wake-up.
            [[maybe_unused]] ssize_t r = read(gStack->wakeFd, &v, sizeof(v));
        }
        std::lock_guard<std::recursive_mutex> lock(gLock);
        if (!gStack->running.load()) break;
        // POLLERR on the socket signals queued ICMP errors; they are read before new datagrams.
        if (fds[0].revents & POLLERR) ReceiveErrors();
        if (fds[0].revents & POLLIN) ReceiveAll();
        RunOsip();
        RepeatAnswers();
        ExpireRinging();
        RetryGlare();
        SendKeepAlives();
        DropUnanswered();
    }
}

// Always takes entry 0, because each removal shortens the list.
void FreeAllTransactions(osip_list_t* list) {
    while (osip_list_size(list) > 0) {
        auto* tr = static_cast<osip_transaction_t*>(osip_list_get(list, 0));
        osip_remove_transaction(gStack->osip, tr);
        FreeTransaction(tr);
    }
}

// Sends osip's traces to the log at Debug level and formats them only when Debug is enabled; text
// beyond 511 characters is cut.
__attribute__((format(printf, 4, 0))) void OsipTrace(const char* file, int line, osip_trace_level_t,
                                                     const char* format, va_list args) {
    if (!telvaro::log::Enabled(telvaro::log::Level::Debug)) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    telvaro::log::Format(telvaro::log::Level::Debug, telvaro::log::Category::Sip, "osip %s:%d %s",
                         file != nullptr ? file : "", line, text);
}

// True for blank datagrams, such as the CRLF keep-alives that peers send; an empty buffer also
// counts as blank.
bool OnlyWhitespace(const char* buf, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (buf[i] != '\r' && buf[i] != '\n' && buf[i] != ' ' && buf[i] != '\t') return false;
    }
    return true;
}

}  // namespace

// Frees the last message the registration kept, if any.
Registration::~Registration() {
    if (last) osip_message_free(last);
}

// Adds 1 to the wake eventfd so the transport thread's poll returns and recomputes its wait. Does
// nothing before init.
void Wake() {
    if (gStack == nullptr || gStack->wakeFd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(gStack->wakeFd, &one, sizeof(one));
}

// Returns 0 for a missing message, which falls into the lowest, "below 200", band of the event
// mappers.
int Status(const osip_message_t* msg) {
    return msg ? msg->status_code : 0;
}

// Returns the context attached with osip_transaction_set_your_instance, or nullptr for a
// transaction created without one.
TrContext* ContextOf(osip_transaction_t* tr) {
    return static_cast<TrContext*>(osip_transaction_get_your_instance(tr));
}

// calloc zero-fills the event, so cid, did and reference start at 0 or null. The messages are
// cloned, so the caller keeps its own. textinfo gets e.g. "486 Busy Here" for a response, or the
// method name for a lone request, cut to the field's size. Returns nullptr when allocation fails.
eXosip_event_t* NewEvent(eXosip_event_type_t type, const osip_message_t* request,
                         const osip_message_t* response, int tid) {
    auto* ev = static_cast<eXosip_event_t*>(std::calloc(1, sizeof(eXosip_event_t)));
    if (ev == nullptr) return nullptr;
    ev->type = type;
    ev->tid = tid;
    if (request) osip_message_clone(request, &ev->request);
    if (response) {
        osip_message_clone(response, &ev->response);
        const char* reason = response->reason_phrase ? response->reason_phrase : "";
        std::snprintf(ev->textinfo, sizeof(ev->textinfo), "%d %s", response->status_code, reason);
    } else if (request && request->sip_method) {
        std::snprintf(ev->textinfo, sizeof(ev->textinfo), "%s", request->sip_method);
    }
    return ev;
}

// Takes ownership of ev and ignores null. It locks only gQueueLock, which a waiting application
// holds without gLock.
void PushEvent(eXosip_event_t* ev) {
    if (ev == nullptr) return;
    std::lock_guard<std::mutex> lock(gQueueLock);
    if (!gQueueOpen) {
        FreeEventMessages(ev);
        std::free(ev);
        return;
    }
    gQueue.push_back(ev);
    CountQueued(true);
    gQueueCv.notify_one();
}

// Searches all four of osip's transaction lists. Returns nullptr for a tid of 0 or less, an
// unknown tid, or no stack.
osip_transaction_t* FindTransaction(int tid) {
    if (gStack == nullptr || tid <= 0) return nullptr;
    osip_t* o = gStack->osip;
    for (osip_list_t* list : {&o->osip_ist_transactions, &o->osip_nist_transactions,
                              &o->osip_ict_transactions, &o->osip_nict_transactions}) {
        for (int i = 0; i < osip_list_size(list); ++i) {
            auto* tr = static_cast<osip_transaction_t*>(osip_list_get(list, i));
            if (tr->transactionid == tid) return tr;
        }
    }
    return nullptr;
}

// Takes the first ";branch=" in the quoted datagram and ends the value at the next ';', ',', blank
// or line break: "...;branch=abc;rport" gives "abc". The value counts only when a terminator
// follows it.
std::optional<std::string> QuotedBranch(std::string_view quote) {
    static constexpr std::string_view kParam = ";branch=";
    const size_t at = quote.find(kParam);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t from = at + kParam.size();
    const size_t end = quote.find_first_of(";, \t\r\n", from);
    // Cut inside the value: a longer branch of someone else's would match as well.
    if (end == std::string_view::npos || end == from) return std::nullopt;
    return std::string(quote.substr(from, end - from));
}

// An ICMP error fails a client transaction only when all of these hold: it still waits for an
// answer (NICT trying or proceeding, ICT calling), its top Via branch equals the quoted one, and
// its destination resolves to the address and port the error names. The match is reported as a
// transport error, then killed like any ended transaction.
void FailTransactionQuoted(const std::string& ip, int port, std::string_view quote) {
    const std::optional<std::string> branch = QuotedBranch(quote);
    if (!branch) {
        // Too little of the datagram to tell whose it was: the retransmissions find out.
        telvaro::log::Format(telvaro::log::Level::Debug, telvaro::log::Category::Sip,
                             "ICMP unreachable for %s:%d quotes %zu bytes, no branch: ignored",
                             ip.c_str(), port, quote.size());
        return;
    }
    osip_t* o = gStack->osip;
    osip_transaction_t* failed = nullptr;
    for (osip_list_t* list : {&o->osip_nict_transactions, &o->osip_ict_transactions}) {
        for (int i = 0; failed == nullptr && i < osip_list_size(list); ++i) {
            auto* tr = static_cast<osip_transaction_t*>(osip_list_get(list, i));
            const bool nict = tr->ctx_type == NICT;
            const char* dest = nict ? (tr->nict_context ? tr->nict_context->destination : nullptr)
                                    : (tr->ict_context ? tr->ict_context->destination : nullptr);
            const int dport = nict ? (tr->nict_context ? tr->nict_context->port : 0)
                                   : (tr->ict_context ? tr->ict_context->port : 0);
            const bool waiting = nict ? tr->state == NICT_TRYING || tr->state == NICT_PROCEEDING
                                      : tr->state == ICT_CALLING;
            if (!waiting || dest == nullptr || tr->topvia == nullptr) continue;
            osip_generic_param_t* ours = nullptr;
            if (osip_via_param_get_byname(tr->topvia, const_cast<char*>("branch"), &ours) != 0 ||
                ours == nullptr || ours->gvalue == nullptr || *branch != ours->gvalue)
                continue;
            sockaddr_in to{};
            char destIp[INET_ADDRSTRLEN] = {0};
            // The destination may be a host name, so it is resolved and compared as text, with
            // port 0 meaning 5060 as in CbSend.
            if (!ResolveHost(dest, dport > 0 ? dport : 5060, &to)) continue;
            inet_ntop(AF_INET, &to.sin_addr, destIp, sizeof destIp);
            if (ip == destIp && port == ntohs(to.sin_port)) failed = tr;
        }
    }
    if (failed == nullptr) {
        // Not a datagram of a waiting transaction: forged, or about one already answered.
        telvaro::log::Format(telvaro::log::Level::Debug, telvaro::log::Category::Sip,
                             "ICMP unreachable for %s:%d quotes no request of ours: ignored",
                             ip.c_str(), port);
        return;
    }
    CbTransportError(
        failed->ctx_type == NICT ? OSIP_NICT_TRANSPORT_ERROR : OSIP_ICT_TRANSPORT_ERROR, failed,
        ECONNREFUSED);
    // CbKill takes the transaction out of osip's list and queues it, so the next RunOsip pass
    // frees it at its end.
    CbKill(0, failed);
}

// Returns 0 when the whole datagram went out or the failure is one of those listed below, and -1
// otherwise, e.g. with no socket or a host that does not resolve.
int SendRaw(const std::string& host, int port, const char* data, size_t len) {
    if (gStack == nullptr || gStack->sock < 0) return -1;
    sockaddr_in to{};
    if (!ResolveHost(host, port, &to)) return -1;
    ssize_t n =
        sendto(gStack->sock, data, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (n == static_cast<ssize_t>(len)) return 0;
    // A full buffer, a local filter, or an ICMP error reported late (it may be about another
    // datagram): the datagram is lost as on the network, and the retransmissions take over.
    // Failing here would end the transaction at once.
    if (n < 0 &&
        (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EPERM ||
         errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH || errno == EINTR))
        return 0;
    return -1;
}

// Takes ownership of req on every path, and of ctx once the transaction exists (FreeTransaction
// deletes it); ctx must be non-null. An INVITE gets an ICT, anything else a NICT. Returns the new
// transaction id, or -1. Wake lets the transport thread send at once instead of at its next
// timeout.
int SendClientRequest(osip_message_t* req, std::unique_ptr<TrContext> ctx) {
    if (gStack == nullptr || req == nullptr) {
        if (req) osip_message_free(req);
        return -1;
    }
    bool invite = req->sip_method && std::strcmp(req->sip_method, "INVITE") == 0;
    osip_transaction_t* tr = nullptr;
    if (osip_transaction_init(&tr, invite ? ICT : NICT, gStack->osip, req) != 0) {
        osip_message_free(req);
        return -1;
    }
    ctx->createdMs = NowMs();
    osip_transaction_set_your_instance(tr, ctx.release());
    osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(req));
    Wake();
    return tr->transactionid;
}

// Takes ownership of resp. A final answer marks the context answered, so DropUnanswered and
// NextUnansweredDropMs skip the transaction from then on.
int SendServerResponse(osip_transaction_t* tr, osip_message_t* resp) {
    if (tr == nullptr || resp == nullptr) {
        if (resp) osip_message_free(resp);
        return -1;
    }
    if (resp->status_code >= 200) {
        if (TrContext* ctx = ContextOf(tr)) ctx->answered = true;
    }
    osip_event_t* evt = osip_new_outgoing_sipmessage(resp);
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    Wake();
    return 0;
}

// Entry point for every datagram. A request gets the sender's address recorded in its Via and
// passes the refusal checks; one that matches a transaction goes there, then load is checked and
// DispatchNewRequest may take it. An ACK or INVITE left after that is dropped, and any other
// request gets a new InRequest server transaction. A response goes to its transaction or to
// DispatchStrayResponse, else it is freed.
void HandleDatagram(const char* buf, size_t len, const char* ip, int port) {
    if (len == 0 || OnlyWhitespace(buf, len)) return;  // keep-alives
    osip_event_t* evt = osip_parse(buf, len);
    if (evt == nullptr || evt->sip == nullptr || !WellFormed(evt->sip)) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Sip,
                             "dropped a datagram of %zu bytes from %s:%d: not a SIP message", len,
                             ip, port);
        AnswerUnparsed(buf, len, ip, port);
        if (evt != nullptr) osip_event_free(evt);
        return;
    }
    if (MSG_IS_REQUEST(evt->sip)) {
        osip_message_fix_last_via_header(evt->sip, ip, port);
        if (RefuseRequest(evt->sip, buf, len)) {
            osip_event_free(evt);
            return;
        }
        // On success osip owns evt; on failure evt stays here and the next steps use it.
        if (osip_find_transaction_and_add_event(gStack->osip, evt) == 0) return;
        if (RefuseForLoad(evt->sip)) {
            osip_event_free(evt);
            return;
        }
        if (DispatchNewRequest(evt)) return;
        if (MSG_IS_ACK(evt->sip) || MSG_IS_INVITE(evt->sip)) {
            osip_event_free(evt);
            return;
        }
        osip_transaction_t* tr = nullptr;
        if (osip_transaction_init(&tr, NIST, gStack->osip, evt->sip) != 0) {
            osip_event_free(evt);
            return;
        }
        auto* ctx = new TrContext{TrKind::InRequest};
        ctx->createdMs = NowMs();
        osip_transaction_set_your_instance(tr, ctx);
        evt->transactionid = tr->transactionid;
        osip_transaction_add_event(tr, evt);
        return;
    }
    if (DiscardResponse(evt->sip)) {
        osip_event_free(evt);
        return;
    }
    if (osip_find_transaction_and_add_event(gStack->osip, evt) == 0) return;
    if (DispatchStrayResponse(evt)) return;
    osip_event_free(evt);
}

}  // namespace sipua

using namespace sipua;

extern "C" {

// The hook runs at the start of every eXosip_init call, even one that fails.
void eXosip_set_init_hook(eXosip_init_hook_t hook) {
    gInitHook = hook;
}

// Returns -1 when a stack already exists or a resource cannot be made; in that case nothing global
// changes, because stack owns the Stack until release. The queue opens last, only after gStack is
// set.
int eXosip_init(void) {
    if (gInitHook) gInitHook();
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (gStack != nullptr) return -1;
    auto stack = std::make_unique<Stack>();
    if (osip_init(&stack->osip) != 0) return -1;
    // Bad datagrams from the network are expected; they must not fill the user's terminal, and
    // standard output is not ours. HandleDatagram says once what it dropped.
    osip_trace_initialize_func(END_TRACE_LEVEL, OsipTrace);
    InstallCallbacks(stack->osip);
    stack->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stack->wakeFd < 0) {
        osip_release(stack->osip);
        return -1;
    }
    // EFD_SEMAPHORE makes the queue fd count events one by one; see CountQueued.
    int queueFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
    if (queueFd < 0) {
        close(stack->wakeFd);
        osip_release(stack->osip);
        return -1;
    }
    gStack = stack.release();
    {
        std::lock_guard<std::mutex> q(gQueueLock);
        gQueueOpen = true;
        gQueueFd = queueFd;
    }
    return 0;
}

// Opens the stack's single UDP IPv4 socket and starts the transport thread. A second call, another
// transport, family or secure mode, or a port outside 0..65535 gives -1. A null or empty address
// binds all interfaces, and with port 0 the kernel chooses; getsockname reads back the port
// actually bound.
int eXosip_listen_addr(int transport, const char* addr, int port, int family, int secure) {
    std::unique_lock<std::recursive_mutex> lock(gLock);
    if (gStack == nullptr || gStack->sock >= 0) return -1;
    if (transport != IPPROTO_UDP || family != AF_INET || secure != 0) return -1;
    if (port < 0 || port > 65535) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (addr == nullptr || addr[0] == '\0') addr = "0.0.0.0";
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);  // ICMP errors: ReceiveErrors
    gStack->sock = fd;
    gStack->port = ntohs(sa.sin_port);
    gStack->running = true;
    gStack->thread = std::thread(TransportLoop);
    return 0;
}

// The thread is joined with gLock released, because its loop takes gLock each turn. Then the
// queued requests and answers are executed, the calls are freed before the transactions they refer
// to, and osip and the sockets are closed. The event queue closes last: leftover events are freed
// and any eXosip_event_wait caller wakes with nullptr.
void eXosip_quit(void) {
    Stack* stack;
    {
        std::lock_guard<std::recursive_mutex> lock(gLock);
        stack = gStack;
        if (stack == nullptr) return;
        stack->running = false;
        Wake();
    }
    if (stack->thread.joinable()) stack->thread.join();
    std::lock_guard<std::recursive_mutex> lock(gLock);
    // Answers and requests handed to the stack just before (a decline, a BYE) still go out: the
    // transport thread may have stopped before it sent them.
    osip_ist_execute(stack->osip);
    osip_nist_execute(stack->osip);
    osip_ict_execute(stack->osip);
    osip_nict_execute(stack->osip);
    FreeCalls();
    osip_t* o = stack->osip;
    for (osip_list_t* list : {&o->osip_ict_transactions, &o->osip_ist_transactions,
                              &o->osip_nict_transactions, &o->osip_nist_transactions}) {
        FreeAllTransactions(list);
    }
    CollectGarbage();
    osip_release(o);
    if (stack->sock >= 0) close(stack->sock);
    close(stack->wakeFd);
    gStack = nullptr;
    delete stack;
    std::deque<eXosip_event_t*> left;
    {
        std::lock_guard<std::mutex> q(gQueueLock);
        gQueueOpen = false;
        left.swap(gQueue);
        if (gQueueFd >= 0) close(gQueueFd);
        gQueueFd = -1;
        gQueueCv.notify_all();
    }
    for (eXosip_event_t* ev : left) eXosip_event_free(ev);
}

// value must point to an int. A keep-alive of 0 or less sets 0. The other options accept only
// values of at least 1 and return -1 otherwise, as unknown options do.
int eXosip_set_option(eXosip_option opt, const void* value) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (gStack == nullptr || value == nullptr) return -1;
    const int v = *static_cast<const int*>(value);
    switch (opt) {
        case EXOSIP_OPT_UDP_KEEP_ALIVE:
            gStack->keepAliveSec = v > 0 ? v : 0;
            return 0;
        case SIPUA_OPT_MAX_SERVER_TRANSACTIONS:
            if (v < 1) return -1;
            gStack->maxServerTransactions = v;
            return 0;
        case SIPUA_OPT_REGISTER_RETRY_SEC:
            if (v < 1) return -1;
            gStack->registerRetrySec = v;
            return 0;
        case SIPUA_OPT_RING_TIMEOUT_SEC:
            if (v < 1) return -1;
            gStack->ringTimeoutSec = v;
            return 0;
        default:
            return -1;
    }
}

// Takes the stack's recursive lock; each call needs a matching eXosip_unlock from the same thread.
int eXosip_lock(void) {
    gLock.lock();
    return 0;
}

int eXosip_unlock(void) {
    gLock.unlock();
    return 0;
}

// Waits up to tv_s seconds plus tv_ms milliseconds, with negative parts counting as 0. Returns the
// oldest event, which the caller frees with eXosip_event_free, or nullptr on timeout or once the
// queue is closed. Taking an event lowers the queue fd's count.
eXosip_event_t* eXosip_event_wait(int tv_s, int tv_ms) {
    auto timeout = std::chrono::seconds(tv_s < 0 ? 0 : tv_s) +
                   std::chrono::milliseconds(tv_ms < 0 ? 0 : tv_ms);
    std::unique_lock<std::mutex> q(gQueueLock);
    if (!gQueueOpen) return nullptr;
    gQueueCv.wait_for(q, timeout, [] { return !gQueue.empty() || !gQueueOpen; });
    if (gQueue.empty()) return nullptr;
    eXosip_event_t* ev = gQueue.front();
    gQueue.pop_front();
    CountQueued(false);
    return ev;
}

// Returns the eventfd that is readable while events wait, for callers that poll instead of
// blocking; -1 before init or after quit.
int eXosip_event_geteventsocket(void) {
    std::lock_guard<std::mutex> q(gQueueLock);
    return gQueueFd;
}

// Accepts null; otherwise frees the event's cloned messages and then the event.
void eXosip_event_free(eXosip_event_t* je) {
    if (je == nullptr) return;
    FreeEventMessages(je);
    std::free(je);
}

}  // extern "C"

// Returns the port that eXosip_listen_addr bound, or 0 when no stack exists.
int sipua::ListenPort() {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    return gStack ? gStack->port : 0;
}
