#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "telvaro/engine/call_events.h"
#include "telvaro/engine/phone.h"
#include "telvaro/engine/sip/address/address.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/osip_helpers.h"
#include "telvaro/engine/sip/presence/presence.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/nat/stun.h"
#include "telvaro/platform/log.h"

engine_config_t engine_config;

namespace {

constexpr int kRefreshSeconds = 40;
constexpr char kReferBody[] = "SIP/2.0 100 Trying";
// What a 405 tells the peer it may send instead.
constexpr char kAllow[] =
    "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, MESSAGE, NOTIFY, SUBSCRIBE, REFER, UPDATE";

using telvaro::engine::sip::MethodIs;
using telvaro::engine::sip::StackLock;
using telvaro::engine::sip::StatusOf;

// Call answers inside a call, message answers otherwise; nothing when the answer cannot be built.
int send_answer(const eXosip_event_t* ev, int code, bool as_call) {
    StackLock lock;
    osip_message_t* answer = nullptr;
    if (as_call) {
        if (eXosip_call_build_answer(ev->tid, code, &answer) != 0 || answer == nullptr) return -1;
        if (code == 405) osip_message_set_allow(answer, kAllow);
        return eXosip_call_send_answer(ev->tid, code, answer);
    }
    if (eXosip_message_build_answer(ev->tid, code, &answer) != 0 || answer == nullptr) return -1;
    if (code == 405) osip_message_set_allow(answer, kAllow);
    return eXosip_message_send_answer(ev->tid, code, answer);
}

// 415 naming the MESSAGE types we take.
void refuse_message_type(const eXosip_event_t* ev, bool as_call) {
    StackLock lock;
    osip_message_t* answer = nullptr;
    const int built = as_call ? eXosip_call_build_answer(ev->tid, 415, &answer)
                              : eXosip_message_build_answer(ev->tid, 415, &answer);
    if (built != 0 || answer == nullptr) return;
    osip_message_set_accept(answer, IM_ACCEPTED_TYPES);
    if (as_call)
        eXosip_call_send_answer(ev->tid, 415, answer);
    else
        eXosip_message_send_answer(ev->tid, 415, answer);
}

// The peer asked us to transfer the call: accept, report "trying" and leave the call as it is.
void answer_refer(const eXosip_event_t* ev) {
    if (send_answer(ev, 202, true) != 0) return;
    StackLock lock;
    osip_message_t* notify = nullptr;
    if (eXosip_call_build_notify(ev->did, EXOSIP_SUBCRSTATE_ACTIVE, &notify) != 0 ||
        notify == nullptr)
        return;
    osip_message_set_header(notify, "Event", "refer");
    if (osip_message_set_body(notify, kReferBody, sizeof kReferBody - 1) != 0 ||
        osip_message_set_content_type(notify, "message/sipfrag") != 0) {
        osip_message_free(notify);
        return;
    }
    eXosip_call_send_request(ev->did, notify);
}

void remember_realms(const eXosip_event_t* ev) {
    const int code = StatusOf(ev->response);
    if ((code != 401 && code != 407) || ev->request == nullptr) return;
    osip_from_t* from = osip_message_get_from(ev->request);
    if (from == nullptr || from->url == nullptr) return;
    osip_www_authenticate_t* www = nullptr;
    osip_proxy_authenticate_t* proxy = nullptr;
    osip_message_get_www_authenticate(ev->response, 0, &www);
    osip_message_get_proxy_authenticate(ev->response, 0, &proxy);
    // The port tells two accounts of one user at one host apart.
    std::string host = from->url->host != nullptr ? from->url->host : "";
    if (from->url->port != nullptr && from->url->port[0] != '\0')
        host += ":" + std::string(from->url->port);
    if (www != nullptr)
        sip_account_set_realm(from->url->username, host.c_str(),
                              osip_www_authenticate_get_realm(www));
    if (proxy != nullptr)
        sip_account_set_realm(from->url->username, host.c_str(),
                              osip_proxy_authenticate_get_realm(proxy));
}

// The "Expires" value of the request as a whole decimal number, or -1.
long request_expires(const osip_message_t* request) {
    return static_cast<long>(telvaro::engine::sip::HeaderDecimal(request, "expires").value_or(-1));
}

}  // namespace

NMainLooper::NMainLooper(NMainLooperDelegate* delegate, const std::string& stun_server)
    : iDelegate(delegate) {
    if (engine_config.identity.empty()) {
        start_error_ = "no SIP identity is configured";
        return;
    }
    engine_install_address_hooks();
    if (eXosip_init() != 0) {
        start_error_ = "the SIP stack could not be started";
        return;
    }
    const int keep_alive = 30;
    eXosip_set_option(EXOSIP_OPT_UDP_KEEP_ALIVE, &keep_alive);
    eXosip_set_option(SIPUA_OPT_RING_TIMEOUT_SEC, &engine_config.ring_timeout);
    eXosip_set_option(SIPUA_OPT_REGISTER_RETRY_SEC, &engine_config.register_retry);
    if (eXosip_listen_addr(IPPROTO_UDP, "0.0.0.0", engine_config.sip_port, AF_INET, 0) != 0) {
        start_error_ = "no port for SIP could be opened";
        eXosip_quit();
        return;
    }
    stack_started_ = true;
    presence_reset();
    if (!stun_server.empty()) stun_discover_public_addresses(stun_server.c_str());
    telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Engine,
                         "Welcome To %s.", qUtf8Printable(QCoreApplication::applicationName()));
    if (pipe(iPipe) != 0) {
        start_error_ =
            std::string("the SIP event thread could not be started: ") + std::strerror(errno);
        iPipe[0] = iPipe[1] = -1;
        return;
    }
    thread_ = std::thread(&NMainLooper::MainLoop, this);
}

NMainLooper::~NMainLooper() {
    if (thread_.joinable()) {
        if (write(iPipe[1], "q", 1) != 1)
            telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Engine,
                                 "quit pipe: %s", std::strerror(errno));
        {
            std::lock_guard lock(handoff_->mutex);
            handoff_->stopping = true;
        }
        handoff_->cv.notify_all();
        // The thread leaves within one pass; the stack must outlive its last call into it.
        thread_.join();
    }
    if (stack_started_) eXosip_quit();
    for (int& fd : iPipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

bool NMainLooper::HandOff(const std::function<void()>& fn) {
    NMainLooperDelegate* delegate = iDelegate;
    if (delegate == nullptr) return false;
    // 0 queued, 1 running, 2 done, 3 given up. Shared, since the queued call may outlive us.
    auto phase = std::make_shared<int>(0);
    std::shared_ptr<HandOffState> state = handoff_;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping) return false;
    }
    const bool posted = QMetaObject::invokeMethod(
        delegate,
        [state, phase, &fn] {
            {
                std::lock_guard lock(state->mutex);
                if (*phase != 0) return;
                *phase = 1;
            }
            fn();
            {
                std::lock_guard lock(state->mutex);
                *phase = 2;
            }
            state->cv.notify_all();
        },
        Qt::QueuedConnection);
    if (!posted) return false;
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return *phase == 2 || (state->stopping && *phase == 0); });
    if (*phase == 2) return true;
    *phase = 3;
    return false;
}

bool NMainLooper::Stopping() const {
    std::lock_guard lock(handoff_->mutex);
    return handoff_->stopping;
}

void NMainLooper::Forward(eXosip_event_t* ev) {
    HandOff([this, ev] {
        if (iDelegate == nullptr) return;
        // The receiver gets the record by value; sizes follow the stack's own struct.
        QByteArray copy(reinterpret_cast<const char*>(ev), sizeof *ev);
        iDelegate->MLHandler(copy);
    });
}

void NMainLooper::MainLoop() {
    iThreadWorking = true;
    using Clock = std::chrono::steady_clock;
    const int events = eXosip_event_geteventsocket();
    // The renewal is asked for with the first event (there is nothing to renew before one) and
    // then every kRefreshSeconds; when it could not run, again with the next event.
    Clock::time_point renewal_due = Clock::now() + std::chrono::seconds(kRefreshSeconds);
    bool renewal_pending = true;
    for (;;) {
        // Sleeps until an event, the quit pipe, or the next refresh or renewal that is due.
        long wait_ms = std::max<long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(renewal_due - Clock::now()).count());
        {
            StackLock lock;
            const int refresh_ms = eXosip_automatic_refresh_wait_ms();
            // The floor keeps a refresh that cannot be sent from spinning the thread.
            if (refresh_ms >= 0) wait_ms = std::min<long>(wait_ms, std::max(refresh_ms, 20));
        }
        pollfd pfd[2] = {{iPipe[0], POLLIN, 0}, {events, POLLIN, 0}};
        if (poll(pfd, events >= 0 ? 2 : 1, static_cast<int>(std::min<long>(wait_ms, INT_MAX))) >
                0 &&
            (pfd[0].revents & POLLIN) != 0) {
            char byte = 0;
            if (read(iPipe[0], &byte, 1) == 1 && byte == 'q') break;
        }
        if (Stopping()) break;
        eXosip_event_t* ev = eXosip_event_wait(0, 0);
        int acted = -1;
        {
            StackLock lock;
            if (ev != nullptr) {
                remember_realms(ev);
                acted = eXosip_default_action(ev);
            }
            eXosip_automatic_refresh();
        }
        // After the stack's own answers (a challenge's): a busy main thread must not hold them up.
        const Clock::time_point now = Clock::now();
        if (now >= renewal_due || (renewal_pending && ev != nullptr)) {
            QByteArray data;
            int answer = 0;
            if (HandOff([this, &data] {
                    if (iDelegate != nullptr) iDelegate->ManualRefresh(data);
                }) &&
                data.size() == static_cast<int>(sizeof answer))
                std::memcpy(&answer, data.constData(), sizeof answer);
            renewal_pending = answer != 1;
            renewal_due = now + std::chrono::seconds(kRefreshSeconds);
        }
        if (Stopping()) {
            if (ev != nullptr) eXosip_event_free(ev);
            break;
        }
        if (ev == nullptr) continue;
        if (acted != 0) Act(ev);
        eXosip_event_free(ev);
    }
    iThreadWorking = false;
}

void NMainLooper::Act(eXosip_event_t* ev) {
    const int code = StatusOf(ev->response);
    if (ev->rid > 0 && ev->response != nullptr && code != 401 && code != 407 &&
        request_expires(ev->request) == 0) {
        ev->type = EXOSIP_REGISTRATION_TERMINATED;
        {
            StackLock lock;
            eXosip_register_remove(ev->rid);
        }
        sip_account_remove(ev->rid, SIP_ACCOUNT_BY_REG_ID);
        Forward(ev);
        return;
    }
    const osip_message_t* req = ev->request;
    switch (ev->type) {
        case EXOSIP_REGISTRATION_SUCCESS:
            Forward(ev);
            if (ev->response != nullptr) capture_service_route(ev->rid, ev->response);
            break;
        case EXOSIP_REGISTRATION_FAILURE:
            // A challenge gets here only when the stack did not answer it (it gave up after its
            // attempts: a wrong password), so the window learns of every failure.
            Forward(ev);
            break;
        case EXOSIP_CALL_INVITE:
        case EXOSIP_CALL_REINVITE:
        case EXOSIP_CALL_NOANSWER:
        case EXOSIP_CALL_PROCEEDING:
        case EXOSIP_CALL_RINGING:
        case EXOSIP_CALL_ANSWERED:
        case EXOSIP_CALL_REDIRECTED:
        case EXOSIP_CALL_SERVERFAILURE:
        case EXOSIP_CALL_GLOBALFAILURE:
        case EXOSIP_CALL_ACK:
        case EXOSIP_CALL_TIMEOUT:
        case EXOSIP_CALL_CLOSED:
        case EXOSIP_CALL_RELEASED:
            Forward(ev);
            break;
        case EXOSIP_CALL_REQUESTFAILURE: {
            if (code == 407) break;
            if (code == 487) {
                // After our own CANCEL the line is already free; an INVITE that the peer gave up
                // on still holds one, and must end it.
                bool held = false;
                if (!HandOff([&held, ev] { held = call_in_use(ev->cid); }) || !held) break;
            }
            Forward(ev);
            break;
        }
        case EXOSIP_CALL_MESSAGE_NEW: {
            const bool call_ids = ev->cid > 0 && ev->did > 0;
            if (StatusOf(req) != 0) {
                send_answer(ev, 405, ev->cid > 0);
            } else if (MethodIs(req, "REFER")) {
                if (call_ids)
                    answer_refer(ev);
                else if (ev->tid > 0)
                    send_answer(ev, 400, ev->cid > 0);
            } else if (MethodIs(req, "UPDATE")) {
                if (call_ids || ev->tid > 0) send_answer(ev, call_ids ? 200 : 400, ev->cid > 0);
            } else if (MethodIs(req, "NOTIFY")) {
                if (call_ids) send_answer(ev, 200, true);
            } else if (MethodIs(req, "OPTIONS")) {
                Forward(ev);
            } else if (MethodIs(req, "MESSAGE") && ev->cid > 0 &&
                       incoming_message_kind(req) == IM_REFUSED) {
                refuse_message_type(ev, true);
            } else if (MethodIs(req, "INFO") || MethodIs(req, "MESSAGE")) {
                send_answer(ev, ev->cid > 0 ? 200 : 400, ev->cid > 0);
            } else {
                send_answer(ev, 405, ev->cid > 0);
            }
            break;
        }
        case EXOSIP_MESSAGE_NEW:
            if (StatusOf(req) != 0) {
                send_answer(ev, 405, false);
            } else if (MethodIs(req, "REFER")) {
                if (ev->tid > 0) send_answer(ev, 200, false);
            } else if (MethodIs(req, "NOTIFY")) {
                if (ev->tid > 0) send_answer(ev, 501, false);
            } else if (MethodIs(req, "OPTIONS")) {
                Forward(ev);
            } else if (MethodIs(req, "INFO")) {
                send_answer(ev, 501, false);
            } else if (MethodIs(req, "MESSAGE")) {
                // Only what can be shown as text is taken; the rest is refused, unseen.
                if (incoming_message_kind(req) == IM_REFUSED) {
                    refuse_message_type(ev, false);
                } else {
                    // The chat windows may refuse a new conversation (too many at once).
                    int answer = 200;
                    HandOff([&answer, req] { answer = message_gate_answer(req); });
                    send_answer(ev, answer, false);
                    if (answer == 200) Forward(ev);
                }
            } else {
                send_answer(ev, 405, false);
            }
            break;
        case EXOSIP_MESSAGE_REQUESTFAILURE:
        case EXOSIP_MESSAGE_SERVERFAILURE:
        case EXOSIP_MESSAGE_GLOBALFAILURE:
            // A MESSAGE refused or never answered: the chat window must not read it as sent.
            if (MethodIs(req, "MESSAGE")) Forward(ev);
            break;
        case EXOSIP_CALL_MESSAGE_REQUESTFAILURE:
            // Our re-INVITE refused for good (491 after its retries): the line shows its state.
            if (MethodIs(req, "INVITE")) {
                Forward(ev);
                break;
            }
            dtmf_info_finished(ev);
            break;
        case EXOSIP_CALL_MESSAGE_ANSWERED:
        case EXOSIP_CALL_MESSAGE_REDIRECTED:
        case EXOSIP_CALL_MESSAGE_SERVERFAILURE:
        case EXOSIP_CALL_MESSAGE_GLOBALFAILURE:
            dtmf_info_finished(ev);
            break;
        case EXOSIP_SUBSCRIPTION_PROCEEDING:
            presence_subscription_proceeding(ev);
            break;
        case EXOSIP_SUBSCRIPTION_ANSWERED:
            presence_subscription_answered(ev);
            break;
        case EXOSIP_SUBSCRIPTION_REDIRECTED:
            presence_subscription_redirected(ev);
            break;
        case EXOSIP_SUBSCRIPTION_REQUESTFAILURE:
            presence_subscription_requestfailure(ev);
            if (code == 404) Forward(ev);
            break;
        case EXOSIP_SUBSCRIPTION_SERVERFAILURE:
            presence_subscription_serverfailure(ev);
            Forward(ev);
            break;
        case EXOSIP_SUBSCRIPTION_GLOBALFAILURE:
            presence_subscription_globalfailure(ev);
            Forward(ev);
            break;
        case EXOSIP_SUBSCRIPTION_NOTIFY:
            if (presence_subscription_notify(ev) >= 0) Forward(ev);
            break;
        case EXOSIP_IN_SUBSCRIPTION_NEW:
            presence_insubscription_new(ev);
            break;
        case EXOSIP_IN_SUBSCRIPTION_RELEASED:
            // Frees the watcher's record, which would otherwise stay taken for good.
            presence_insubscription_released(ev);
            break;
        default:
            break;
    }
}
