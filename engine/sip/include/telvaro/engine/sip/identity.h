// SIP identities: one record per account that the engine was asked to register.
//
// The list is shared by the main thread and the SIP event thread, so it is locked inside and hands
// out copies and ids, never pointers into the list.
#pragma once

#include <optional>
#include <string>

struct sip_account {
    int id = -1;
    int reg_id = -1;
    int state = -1;         // REGISTRATION_*: type of the last registration event
    std::string identity;   // From value
    std::string registrar;  // "sip:" followed by the server text
    std::string domain;     // the server text, host with an optional port
    std::string realm;      // realm of the last challenge answered
    std::string auth_user;
    std::string user;           // copy handed back to the main window
    std::string user_password;  // copy handed back to the main window
    std::string password;       // used for authentication
    std::string service_route;  // Service-Route set of this identity's last registration
};

// Registration states of an identity: the type of its last registration event.
enum {
    REGISTRATION_NONE = -1,
    REGISTRATION_REGISTERED = 1,
    REGISTRATION_FAILED = 2,
    REGISTRATION_TERMINATED = 4,
};

// Key modes of the lookups.
enum { SIP_ACCOUNT_BY_ID = 1, SIP_ACCOUNT_BY_REG_ID = 2, SIP_ACCOUNT_BY_POSITION = 3 };

// The new id (never one given out before), or -1 when nothing was added (no auth_user or password).
int sip_account_add(const sip_account& tmpl);
// Mode 1, 2 or 3; a key below 0 removes every record.
void sip_account_remove(int key, int mode);
// Mode 1 or 3.
std::optional<sip_account> sip_account_find(int key, int mode);
// Mode 1 or 3; empty when there is no such record.
std::string sip_account_get_identity(int key, int mode);
std::string sip_account_get_registrar(int key, int mode);
std::string sip_account_get_domain(int key, int mode);
// result_mode 1 gives the id, 3 the position; -1 when none matches. user may be null.
int sip_account_find_by_domain(const std::string& domain, int result_mode, const char* user,
                               bool registered_only);
int sip_account_first_registered();
void sip_account_set_reg_id(int key, int reg_id, int mode);
// Replaces what a record authenticates and registers with (From value, authentication user, the
// password used and the copy handed back); user, domain and registrar stay, the realm is
// forgotten (the next challenge takes the new password). False when no record has this id, or
// auth_user or password is empty.
bool sip_account_set_credentials(int id, const std::string& identity, const std::string& auth_user,
                                 const std::string& password, const std::string& user_password);
void sip_account_set_state_by_reg_id(int reg_id, int state);
void sip_account_set_service_route_by_reg_id(int reg_id, const std::string& route);
// A registered record has reg_id >= 0 and state 1; empty otherwise. Modes 1, 2, 3.
std::string sip_account_registered_password(int key, int mode);
std::string sip_account_registered_username(int key, int mode);
// Modes 1 and 3.
std::string sip_account_registered_domain(int key, int mode);
int sip_account_count();
int sip_account_count_registered();
// Remembers the realm of a challenge and hands the matching credential to the SIP stack. The
// record must match the user name and the server of the challenged request's From URI: `host` is
// its host, followed by ":port" when the URI has a port. 0, or -1 when an argument is missing or
// empty.
int sip_account_set_realm(const char* user, const char* host, const char* realm);
