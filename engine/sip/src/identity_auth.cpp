#include <strings.h>

#include <eXosip2/eXosip.h>
#include <cstring>
#include <string>

#include "identity_internal.h"

namespace {

// The host part of a server text "host", "host:port" or "[v6]:port".
std::string host_of(const std::string& server) {
    if (!server.empty() && server.front() == '[') {
        auto end = server.find(']');
        return end == std::string::npos ? server : server.substr(1, end - 1);
    }
    return server.substr(0, server.find(':'));
}

}  // namespace

int sip_account_set_realm(const char* user, const char* host, const char* quoted_realm) {
    if (user == nullptr || host == nullptr || quoted_realm == nullptr || *user == '\0' ||
        *host == '\0' || *quoted_realm == '\0')
        return -1;
    // osip2 hands the challenge's realm over with its quotes; the stack matches it without them.
    std::string realm = quoted_realm;
    if (realm.size() >= 2 && realm.front() == '"' && realm.back() == '"')
        realm = realm.substr(1, realm.size() - 2);
    if (realm.empty()) return -1;
    std::string auth_user, password, identity;
    {
        std::lock_guard lock(sip_account_mutex());
        // Two accounts may share a user name at two providers: the server tells them apart,
        // with its port when the From URI carries one.
        sip_account* found = nullptr;
        for (sip_account& a : sip_account_list()) {
            if (a.auth_user == user && strcasecmp(a.domain.c_str(), host) == 0) {
                found = &a;
                break;
            }
        }
        if (found == nullptr && std::strchr(host, ':') == nullptr) {
            for (sip_account& a : sip_account_list()) {
                if (a.auth_user == user && strcasecmp(host_of(a.domain).c_str(), host) == 0) {
                    found = &a;
                    break;
                }
            }
        }
        if (found == nullptr || found->realm == realm) return 0;
        found->realm = realm;
        auth_user = found->auth_user;
        password = found->password;
        identity = found->identity;
    }
    if (!auth_user.empty() && !password.empty() && !identity.empty())
        sipua_add_authentication_info_for(identity.c_str(), auth_user.c_str(), auth_user.c_str(),
                                          password.c_str(), nullptr, realm.c_str());
    return 0;
}
