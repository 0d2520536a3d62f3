// Calls and dialogs.
#include "internal.h"

namespace sipua {

bool DispatchNewRequest(osip_event_t*) {
    return false;
}
bool DispatchStrayResponse(osip_event_t*) {
    return false;
}
void OnInviteClientMessage(int, osip_transaction_t*, osip_message_t*) {}
void OnInviteServerMessage(int, osip_transaction_t*, osip_message_t*) {}
void OnDialogClientAnswer(osip_transaction_t*, TrContext*, const osip_message_t*) {}
void OnDialogClientTimeout(osip_transaction_t*, TrContext*) {}
void OnDialogServerRequest(osip_transaction_t*, TrContext*) {}
void OnCallTransactionGone(osip_transaction_t*, TrContext*) {}
int CallDefaultAction(eXosip_event_t*) {
    return -1;
}
void RefreshCalls() {}
void FreeCalls() {}

}  // namespace sipua
