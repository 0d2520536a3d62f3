/*
 * sipua: a SIP user-agent layer on osip2.
 *
 * It offers the eXosip2 2.2.2 interface (functions, event record and event numbering) so that code
 * written against that interface builds on it unchanged. Events are numbered exactly as in 2.2.2;
 * the event record is copied by sizeof, never by a byte count.
 *
 * Threads: a transport thread owns the socket and the transaction state machines. Every other call
 * is made with eXosip_lock() held, except eXosip_init, eXosip_listen_addr, eXosip_event_wait and
 * eXosip_quit.
 */
#ifndef SIPUA_EXOSIP_H
#define SIPUA_EXOSIP_H

#include <sys/time.h>
#include <time.h>

#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- events ------------------------------------------------------------------------------ */

typedef enum eXosip_event_type {
    EXOSIP_REGISTRATION_NEW,        /* 0 */
    EXOSIP_REGISTRATION_SUCCESS,    /* 1: every 2xx to a REGISTER, refreshes included */
    EXOSIP_REGISTRATION_FAILURE,    /* 2 */
    EXOSIP_REGISTRATION_REFRESHED,  /* 3 */
    EXOSIP_REGISTRATION_TERMINATED, /* 4 */

    EXOSIP_CALL_INVITE,         /* 5: new incoming call */
    EXOSIP_CALL_REINVITE,       /* 6: INVITE inside a call */
    EXOSIP_CALL_NOANSWER,       /* 7: our INVITE got no final answer in time */
    EXOSIP_CALL_PROCEEDING,     /* 8: 100, or another 1xx that is not ringing */
    EXOSIP_CALL_RINGING,        /* 9: 180, or any reliable 1xx (RSeq: send a PRACK) */
    EXOSIP_CALL_ANSWERED,       /* 10: 2xx to our INVITE or re-INVITE: send the ACK */
    EXOSIP_CALL_REDIRECTED,     /* 11 */
    EXOSIP_CALL_REQUESTFAILURE, /* 12 */
    EXOSIP_CALL_SERVERFAILURE,  /* 13 */
    EXOSIP_CALL_GLOBALFAILURE,  /* 14 */
    EXOSIP_CALL_ACK,            /* 15 */
    EXOSIP_CALL_CANCELLED,      /* 16: the caller's CANCEL (then 25 and 26) */
    EXOSIP_CALL_TIMEOUT,        /* 17: no ACK for our 2xx (the call is ended with BYE) */

    /* Requests inside a call and the answers to ours; a refused re-INVITE is reported here too
     * (22 to 24), the call goes on. */
    EXOSIP_CALL_MESSAGE_NEW,            /* 18: request inside a call */
    EXOSIP_CALL_MESSAGE_PROCEEDING,     /* 19 */
    EXOSIP_CALL_MESSAGE_ANSWERED,       /* 20 */
    EXOSIP_CALL_MESSAGE_REDIRECTED,     /* 21 */
    EXOSIP_CALL_MESSAGE_REQUESTFAILURE, /* 22 */
    EXOSIP_CALL_MESSAGE_SERVERFAILURE,  /* 23 */
    EXOSIP_CALL_MESSAGE_GLOBALFAILURE,  /* 24 */

    EXOSIP_CALL_CLOSED,   /* 25: BYE received; an unanswered incoming call cancelled or declined */
    EXOSIP_CALL_RELEASED, /* 26: call context freed; its cid is no longer valid */

    EXOSIP_MESSAGE_NEW,            /* 27: request outside a dialog */
    EXOSIP_MESSAGE_PROCEEDING,     /* 28 */
    EXOSIP_MESSAGE_ANSWERED,       /* 29 */
    EXOSIP_MESSAGE_REDIRECTED,     /* 30 */
    EXOSIP_MESSAGE_REQUESTFAILURE, /* 31 */
    EXOSIP_MESSAGE_SERVERFAILURE,  /* 32 */
    EXOSIP_MESSAGE_GLOBALFAILURE,  /* 33 */

    EXOSIP_SUBSCRIPTION_UPDATE, /* 34 */
    EXOSIP_SUBSCRIPTION_CLOSED, /* 35 */

    EXOSIP_SUBSCRIPTION_NOANSWER,       /* 36 */
    EXOSIP_SUBSCRIPTION_PROCEEDING,     /* 37 */
    EXOSIP_SUBSCRIPTION_ANSWERED,       /* 38 */
    EXOSIP_SUBSCRIPTION_REDIRECTED,     /* 39 */
    EXOSIP_SUBSCRIPTION_REQUESTFAILURE, /* 40 */
    EXOSIP_SUBSCRIPTION_SERVERFAILURE,  /* 41 */
    EXOSIP_SUBSCRIPTION_GLOBALFAILURE,  /* 42 */
    EXOSIP_SUBSCRIPTION_NOTIFY,         /* 43 */
    EXOSIP_SUBSCRIPTION_RELEASED,       /* 44 */

    EXOSIP_IN_SUBSCRIPTION_NEW,      /* 45 */
    EXOSIP_IN_SUBSCRIPTION_RELEASED, /* 46 */

    EXOSIP_EVENT_COUNT
} eXosip_event_type_t;

typedef struct eXosip_event {
    eXosip_event_type_t type;
    char textinfo[256];
    void *external_reference;
    osip_message_t *request;  /* owned by the event */
    osip_message_t *response; /* owned by the event */
    osip_message_t *ack;      /* owned by the event */
    int tid;
    int did;
    int rid;
    int cid;
    int sid;
    int nid;
    int ss_status;
    int ss_reason;
} eXosip_event_t;

/* Subscription states (ss_status) and reasons (ss_reason). */
#define EXOSIP_SUBCRSTATE_UNKNOWN 0
#define EXOSIP_SUBCRSTATE_PENDING 1
#define EXOSIP_SUBCRSTATE_ACTIVE 2
#define EXOSIP_SUBCRSTATE_TERMINATED 3

#define DEACTIVATED 0
#define PROBATION 1
#define REJECTED 2
#define TIMEOUT 3
#define GIVEUP 4
#define NORESOURCE 5

/* ---- start-up, options, locking ----------------------------------------------------------- */

typedef enum eXosip_option {
    EXOSIP_OPT_UDP_KEEP_ALIVE = 1, /* int: seconds between keep-alive datagrams to each registrar */
    EXOSIP_OPT_UDP_LEARN_PORT = 2,
    EXOSIP_OPT_SET_HTTP_TUNNEL_PORT = 3,
    EXOSIP_OPT_SET_HTTP_TUNNEL_PROXY = 4,
    EXOSIP_OPT_SET_HTTP_OUTBOUND_PROXY = 5,
    EXOSIP_OPT_DONT_SEND_101 = 6,
    EXOSIP_OPT_USE_RPORT = 7,
    EXOSIP_OPT_SET_IPV4_FOR_GATEWAY = 8,

    /* sipua's own (int values) */
    SIPUA_OPT_MAX_SERVER_TRANSACTIONS = 100, /* new requests beyond this many are answered 503 */
    SIPUA_OPT_REGISTER_RETRY_SEC = 101,      /* base of the retry backoff of failed registrations */
    SIPUA_OPT_RING_TIMEOUT_SEC = 102         /* an unanswered incoming INVITE gets 480 after this */
} eXosip_option;

int eXosip_init(void);
void eXosip_quit(void);
/* transport IPPROTO_UDP (17); port 0 lets the system choose. Returns 0 or -1. */
int eXosip_listen_addr(int transport, const char *addr, int port, int family, int secure);
int eXosip_set_option(eXosip_option opt, const void *value);
int eXosip_lock(void);
int eXosip_unlock(void);

/* Waits up to tv_s seconds and tv_ms milliseconds; NULL when nothing happened. */
eXosip_event_t *eXosip_event_wait(int tv_s, int tv_ms);
/* A descriptor that polls readable while an event waits (from eXosip_init to eXosip_quit), so
 * that a caller can wait for events and its own descriptors at once; -1 when not initialised. */
int eXosip_event_geteventsocket(void);
void eXosip_event_free(eXosip_event_t *je);

/* Answers challenges (401/407, at most three times), follows 3xx for calls. 0 when it acted. */
int eXosip_default_action(eXosip_event_t *je);
/* Refreshes the registrations and subscriptions that are due. */
void eXosip_automatic_refresh(void);
/* sipua: milliseconds until eXosip_automatic_refresh next has work (0: now), -1 for none until
 * something else happens (an answer, a new registration or subscription). */
int eXosip_automatic_refresh_wait_ms(void);

/* ---- local address hooks -------------------------------------------------------------------- */

/* The local address written into Via, Contact and SDP toward dest_host (may be "" or NULL). */
int eXosip_guess_ip_for_via(int family, char *address, int size, const char *dest_host);
int eXosip_guess_localip(int family, char *address, int size);

/* The application's address choice: replaces the default (the source address that a UDP socket
 * connected toward the destination gets). NULL restores the default. */
typedef int (*eXosip_guess_ip_hook_t)(int family, char *address, int size, const char *dest_host);
void eXosip_set_guess_ip_hook(eXosip_guess_ip_hook_t hook);
/* Called by eXosip_init before anything else starts (clears the application's NAT table). */
typedef void (*eXosip_init_hook_t)(void);
void eXosip_set_init_hook(eXosip_init_hook_t hook);

/* ---- authentication ----------------------------------------------------------------------- */

int eXosip_add_authentication_info(const char *username, const char *userid, const char *passwd,
                                   const char *ha1, const char *realm);
int eXosip_clear_authentication_info(void);
/* sipua: credentials that serve only requests whose From URI is `aor` (user, host and port
 * compared). Once a From has credentials of its own, no other credentials are offered for it, so
 * two accounts of one user name never answer with each other's password. */
int sipua_add_authentication_info_for(const char *aor, const char *username, const char *userid,
                                      const char *passwd, const char *ha1, const char *realm);

/* ---- registrations ------------------------------------------------------------------------ */

typedef struct eXosip_reg eXosip_reg_t;
struct eXosip_reg {
    int r_id;
    int r_reg_period; /* refresh period in seconds, set by the application from the grant */
    char *r_aor;
    char *r_registrar;
    char *r_contact;
};

/* Returns the rid (>0); the same From and registrar reuse their registration. */
int eXosip_register_build_initial_register(const char *from, const char *proxy, const char *contact,
                                           int expires, osip_message_t **reg);
int eXosip_register_build_register(int rid, int expires, osip_message_t **reg);
int eXosip_register_send_register(int rid, osip_message_t *reg);
int eXosip_register_remove(int rid);
/* 0 and *reg set when found, -1 otherwise. */
int eXosip_reg_find_id(eXosip_reg_t **reg, int rid);

/* ---- requests outside a dialog ------------------------------------------------------------ */

int eXosip_message_build_request(osip_message_t **message, const char *method, const char *to,
                                 const char *from, const char *route);
int eXosip_message_send_request(osip_message_t *message);
int eXosip_message_build_answer(int tid, int status, osip_message_t **answer);
int eXosip_message_send_answer(int tid, int status, osip_message_t *answer);
int eXosip_options_send_answer(int tid, int status, osip_message_t *answer);

/* ---- calls ----------------------------------------------------------------------------------- */

int eXosip_call_build_initial_invite(osip_message_t **invite, const char *to, const char *from,
                                     const char *route, const char *subject);
/* Returns the cid (>0) or -1. */
int eXosip_call_send_initial_invite(osip_message_t *invite);
int eXosip_call_set_reference(int id, void *reference);
int eXosip_call_build_answer(int tid, int status, osip_message_t **answer);
int eXosip_call_send_answer(int tid, int status, osip_message_t *answer);
int eXosip_call_build_ack(int did, osip_message_t **ack);
int eXosip_call_send_ack(int did, osip_message_t *ack);
int eXosip_call_build_prack(int tid, osip_message_t **prack);
int eXosip_call_send_prack(int tid, osip_message_t *prack);
int eXosip_call_build_request(int did, const char *method, osip_message_t **request);
int eXosip_call_build_info(int did, osip_message_t **request);
int eXosip_call_build_notify(int did, int subscription_status, osip_message_t **request);
int eXosip_call_send_request(int did, osip_message_t *request);
int eXosip_call_terminate(int cid, int did);

/* ---- subscriptions ---------------------------------------------------------------------------- */

int eXosip_subscribe_build_initial_request(osip_message_t **subscribe, const char *to,
                                           const char *from, const char *route, const char *event,
                                           int expires);
/* Returns the sid (>0) or -1. */
int eXosip_subscribe_send_initial_request(osip_message_t *subscribe);
int eXosip_subscribe_build_refresh_request(int did, osip_message_t **sub);
int eXosip_subscribe_send_refresh_request(int did, osip_message_t *sub);

int eXosip_insubscription_build_answer(int tid, int status, osip_message_t **answer);
int eXosip_insubscription_send_answer(int tid, int status, osip_message_t *answer);
int eXosip_insubscription_build_notify(int did, int subscription_status, int subscription_reason,
                                       osip_message_t **request);
int eXosip_insubscription_send_request(int did, osip_message_t *request);

/* ---- SDP helpers (results are the caller's to free with sdp_message_free) -------------------- */

sdp_message_t *eXosip_get_remote_sdp(int did);
sdp_message_t *eXosip_get_local_sdp(int did);
sdp_message_t *eXosip_get_sdp_info(osip_message_t *message);
/* Pointers into the given sdp. The audio stream is the first one that can be carried: RTP/AVP on a
 * port 1..65534 (its RTCP port must exist) toward an IPv4 address; NULL when there is none. */
sdp_media_t *eXosip_get_audio_media(sdp_message_t *sdp);
sdp_connection_t *eXosip_get_audio_connection(sdp_message_t *sdp);

#ifdef __cplusplus
}
#endif

#endif /* SIPUA_EXOSIP_H */
