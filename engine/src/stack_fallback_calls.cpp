// Built only while the SIP stack lacks its call functions: every call request fails cleanly.
#include <eXosip2/eXosip.h>

extern "C" {
// Each build function returns -1 without writing its output pointer, so the caller's pointer keeps
// whatever it held.
int eXosip_call_build_initial_invite(osip_message_t**, const char*, const char*, const char*,
                                     const char*) {
    return -1;
}
// Send functions take the message over: it is freed here before failing, so the caller must not
// free it again.
int eXosip_call_send_initial_invite(osip_message_t* m) {
    osip_message_free(m);
    return -1;
}
// Nothing is stored, so no reference can later be read back for the call.
int eXosip_call_set_reference(int, void*) { return -1; }
int eXosip_call_build_answer(int, int, osip_message_t**) { return -1; }
int eXosip_call_send_answer(int, int, osip_message_t* m) {
    if (m != nullptr) osip_message_free(m);
    return -1;
}
int eXosip_call_build_ack(int, osip_message_t**) { return -1; }
int eXosip_call_send_ack(int, osip_message_t* m) {
    if (m != nullptr) osip_message_free(m);
    return -1;
}
int eXosip_call_build_prack(int, osip_message_t**) { return -1; }
int eXosip_call_send_prack(int, osip_message_t* m) {
    if (m != nullptr) osip_message_free(m);
    return -1;
}
int eXosip_call_build_request(int, const char*, osip_message_t**) { return -1; }
int eXosip_call_build_info(int, osip_message_t**) { return -1; }
int eXosip_call_build_notify(int, int, osip_message_t**) { return -1; }
int eXosip_call_send_request(int, osip_message_t* m) {
    if (m != nullptr) osip_message_free(m);
    return -1;
}
// Ending a call fails as well, so callers see -1 for every call operation here.
int eXosip_call_terminate(int, int) { return -1; }
// Both SDP getters return null, so a call never yields a session description.
sdp_message_t* eXosip_get_remote_sdp(int) { return nullptr; }
sdp_message_t* eXosip_get_local_sdp(int) { return nullptr; }
}
