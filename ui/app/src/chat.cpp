#include "chat.h"

#include <QCoreApplication>

#include <cstring>

#include "telvaro/engine/session/instant_message.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/session/session_event.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/ui/contacts/NSMS.h"

namespace telvaro::app {

namespace {

bool IsMessage(const osip_message_t* request) {
    return request != nullptr && MSG_IS_REQUEST(request) && request->sip_method != nullptr &&
           std::strcmp(request->sip_method, "MESSAGE") == 0;
}

// Where a request came from: the address the stack noted in its top Via, else the Via's host.
QString SourceOf(const osip_message_t* request) {
    osip_via_t* via = nullptr;
    if (osip_message_get_via(request, 0, &via) < 0 || via == nullptr) return {};
    osip_generic_param_t* received = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char*>("received"), &received) == 0 &&
        received != nullptr && received->gvalue != nullptr)
        return QString::fromUtf8(received->gvalue);
    return via->host != nullptr ? QString::fromUtf8(via->host) : QString();
}

// Asked before the event thread answers a MESSAGE it would show: a new chat may be refused.
int Gate(const osip_message_t* request) {
    if (!IsMessage(request) || engine::IMType(request) != engine::IMShow) return 200;
    return NSMS::Admit(engine::IMContent(request).value_or(QByteArray()),
                       engine::IMFromUser(request), SourceOf(request));
}

// The event thread has answered a received MESSAGE with 200 before it comes here.
void OnEvent(const engine::SessionEvent& e) {
    const osip_message_t* request = e.event.request;
    if (!IsMessage(request)) return;
    switch (e.type) {
        case EXOSIP_MESSAGE_NEW:
            switch (engine::IMType(request)) {
                case engine::IMShow:
                    NSMS::AddMessage(engine::IMContent(request).value_or(QByteArray()),
                                     engine::IMFromUser(request));
                    break;
                case engine::IMComposingActive:
                    NSMS::SetState(true, engine::IMFromUser(request));
                    break;
                case engine::IMComposingIdle:
                    NSMS::SetState(false, engine::IMFromUser(request));
                    break;
                default:
                    break;
            }
            break;
        case EXOSIP_MESSAGE_REQUESTFAILURE:
        case EXOSIP_MESSAGE_SERVERFAILURE:
        case EXOSIP_MESSAGE_GLOBALFAILURE:
            // Only a text the user typed has a window waiting to hear of its fate.
            if (engine::IMType(request) == engine::IMShow)
                NSMS::MessageFailed(engine::IMToUser(request));
            break;
        default:
            break;
    }
}

}  // namespace

void ConnectChats(engine::Session& session) {
    QObject::connect(&session, &engine::Session::eventReceived, &session, &OnEvent);
    set_message_gate(&Gate);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] {
        set_message_gate({});
        NSMS::EndOfPhone();
    });
}

}  // namespace telvaro::app
