#include "chat.h"

#include <QCoreApplication>

#include <cstring>

#include "telvaro/engine/session/instant_message.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/ui/contacts/NSMS.h"

namespace telvaro::app {

namespace {

bool IsMessage(const osip_message_t* request) {
    return request != nullptr && MSG_IS_REQUEST(request) && request->sip_method != nullptr &&
           std::strcmp(request->sip_method, "MESSAGE") == 0;
}

// The event thread has already answered a received MESSAGE with 200.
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
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] { NSMS::EndOfPhone(); });
}

}  // namespace telvaro::app
