// DTMF digits as INFO requests, one at a time in each dialog: a peer may handle INFOs that overlap
// in any order, so the next digit waits for the previous one's final answer or its time-out.
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "stack_util.h"
#include "telvaro/engine/sip/requests.h"

using namespace engine_sip;

namespace {

struct Digits {
    std::deque<char> waiting;
    bool in_flight = false;
};

// Typed by the main thread, answered on the event thread.
std::mutex g_mutex;
std::map<int, Digits> g_dialogs;

int send_info(int did, char digit) {
    StackLock lock;
    osip_message_t* info = nullptr;
    if (eXosip_call_build_info(did, &info) != 0 || info == nullptr) return -1;
    if (attach_body(info, dtmf_info_body(digit), "application/dtmf-relay") != 0) {
        osip_message_free(info);
        return -1;
    }
    return eXosip_call_send_request(did, info);
}

// Sends the dialog's next digit unless one is on its way; a digit that cannot be sent is dropped.
void send_next(int did) {
    for (;;) {
        char digit;
        {
            std::lock_guard lock(g_mutex);
            auto it = g_dialogs.find(did);
            if (it == g_dialogs.end() || it->second.in_flight) return;
            if (it->second.waiting.empty()) {
                g_dialogs.erase(it);
                return;
            }
            digit = it->second.waiting.front();
            it->second.waiting.pop_front();
            it->second.in_flight = true;
        }
        if (send_info(did, digit) == 0) return;
        std::lock_guard lock(g_mutex);
        auto it = g_dialogs.find(did);
        if (it != g_dialogs.end()) it->second.in_flight = false;
    }
}

bool is_final_in_dialog_answer(int type) {
    return type == EXOSIP_CALL_MESSAGE_ANSWERED || type == EXOSIP_CALL_MESSAGE_REDIRECTED ||
           type == EXOSIP_CALL_MESSAGE_REQUESTFAILURE ||
           type == EXOSIP_CALL_MESSAGE_SERVERFAILURE || type == EXOSIP_CALL_MESSAGE_GLOBALFAILURE;
}

}  // namespace

void send_dtmf_info(int did, char digit) {
    if (!std::isdigit(static_cast<unsigned char>(digit)) && digit != '*' && digit != '#') return;
    if (did < 1) return;
    {
        std::lock_guard lock(g_mutex);
        g_dialogs[did].waiting.push_back(digit);
    }
    send_next(did);
}

void dtmf_info_finished(const eXosip_event_t* event) {
    if (event == nullptr || event->did < 1 || !is_final_in_dialog_answer(event->type)) return;
    const osip_message_t* request = event->request;
    if (request == nullptr || request->sip_method == nullptr ||
        std::strcmp(request->sip_method, "INFO") != 0)
        return;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_dialogs.find(event->did);
        if (it == g_dialogs.end()) return;
        it->second.in_flight = false;
        // The dialog is gone at the peer: the digits have nowhere to go.
        const int status = event->response != nullptr ? event->response->status_code : 0;
        if (status == 481) it->second.waiting.clear();
    }
    send_next(event->did);
}

void dtmf_drop_dialog(int did) {
    std::lock_guard lock(g_mutex);
    g_dialogs.erase(did);
}

size_t dtmf_waiting(int did) {
    std::lock_guard lock(g_mutex);
    auto it = g_dialogs.find(did);
    return it == g_dialogs.end() ? 0 : it->second.waiting.size() + (it->second.in_flight ? 1 : 0);
}
