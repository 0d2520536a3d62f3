// Built only while the SIP stack lacks its subscription functions: every request fails cleanly.
#include <eXosip2/eXosip.h>

extern "C" {
// Fails without writing the output pointer.
int eXosip_subscribe_build_initial_request(osip_message_t**, const char*, const char*, const char*,
                                           const char*, int) {
    return -1;
}
// Each send frees any message it is given and then returns -1, so the caller gives up the message
// either way.
int eXosip_subscribe_send_initial_request(osip_message_t* m) {
    if (m != nullptr) osip_message_free(m);
    return -1;
}
int eXosip_subscribe_build_refresh_request(int, osip_message_t**) { return -1; }
int eXosip_subscribe_send_refresh_request(int, osip_message_t* m) {
    if (m != nullptr) osip_message_free(m);
    return -1;
}
int eXosip_insubscription_build_answer(int, int, osip_message_t**) { return -1; }
int eXosip_insubscription_send_answer(int, int, osip_message_t* m) {
    if (m != nullptr) osip_message_free(m);
    return -1;
}
// Building a NOTIFY also fails, so no subscription can ever be notified.
int eXosip_insubscription_build_notify(int, int, int, osip_message_t**) { return -1; }
int eXosip_insubscription_send_request(int, osip_message_t* m) {
    if (m != nullptr) osip_message_free(m);
    return -1;
}
}
