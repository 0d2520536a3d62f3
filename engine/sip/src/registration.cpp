/*
 * Registers, unregisters and refreshes SIP accounts with their registrars through the eXosip
 * stack, holding StackLock around the stack calls. register_account and unregister_identity share
 * a one-slot memory of the last REGISTER built: the account id and the registration id. An
 * unregistration of that same account therefore rebuilds the existing registration with expiry 0
 * instead of starting a new one. Responses to REGISTER feed capture_service_route, which stores
 * the joined Service-Route set by registration id. They also feed update_registration_period,
 * which resets the stack's refresh period from the response.
 */
#include <optional>
#include <string>
#include <vector>

#include "stack_util.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/engine/sip/sdp.h"

using namespace engine_sip;

namespace {

// The last REGISTER built, so that the same identity's unregistration reuses its registration.
int g_remembered_id = -1;
// -1 in both means nothing is remembered; the two are always set and cleared together.
int g_remembered_rid = -1;

bool registered(const sip_account& a) {
    return a.reg_id >= 0 && a.state == 1;
}

int unregister_identity(const sip_account& a) {
    if (!registered(a) || a.domain.empty() || a.identity.empty() || a.registrar.empty()) return -1;
    StackLock lock;
    osip_message_t* reg = nullptr;
    int rid = -1;
    // For the account of the last REGISTER, that registration is rebuilt with expiry 0 and then
    // forgotten. Otherwise a fresh REGISTER with expiry 0 is built and remembered in its place.
    if (a.id == g_remembered_id) {
        if (g_remembered_rid < 0) return -1;
        rid = g_remembered_rid;
        if (eXosip_register_build_register(rid, 0, &reg) != 0 || reg == nullptr) return -1;
        g_remembered_id = g_remembered_rid = -1;
    } else {
        rid = eXosip_register_build_initial_register(a.identity.c_str(), a.registrar.c_str(),
                                                     nullptr, 0, &reg);
        if (rid < 0 || reg == nullptr) return -1;
        g_remembered_id = a.id;
        g_remembered_rid = rid;
    }
    return eXosip_register_send_register(rid, reg) < 0 ? -1 : 0;
}

}  // namespace

int register_account(int key, int mode) {
    // Forgotten first, so a failed lookup or build leaves no older registration for
    // unregister_identity to reuse.
    g_remembered_id = g_remembered_rid = -1;
    std::optional<sip_account> account = sip_account_find(key, mode);
    if (!account || account->identity.empty() || account->registrar.empty()) return -1;
    StackLock lock;
    // The account's own password, for its own From only: another account of the same user name
    // (at another server, maybe in the same realm) must never be answered with it.
    sipua_add_authentication_info_for(account->identity.c_str(), account->auth_user.c_str(),
                                      account->auth_user.c_str(), account->password.c_str(),
                                      nullptr, nullptr);
    osip_message_t* reg = nullptr;
    int rid = eXosip_register_build_initial_register(
        account->identity.c_str(), account->registrar.c_str(), nullptr, 1800, &reg);
    if (rid < 0 || reg == nullptr) return -1;
    osip_message_set_supported(reg, "path");
    if (!account->domain.empty()) add_route(reg, account->domain);
    g_remembered_id = account->id;
    g_remembered_rid = rid;
    int rc = eXosip_register_send_register(rid, reg);
    // The registration id is stored on the account even when sending failed; the caller then gets
    // -1 instead of the id.
    sip_account_set_reg_id(account->id, rid, SIP_ACCOUNT_BY_ID);
    return rc < 0 ? -1 : rid;
}

int unregister_account(int position) {
    std::optional<sip_account> account = sip_account_find(position, SIP_ACCOUNT_BY_POSITION);
    return account ? unregister_identity(*account) : -1;
}

int unregister_all_accounts() {
    std::vector<int> ids;
    // Ids are gathered first, and the second pass looks each account up by id rather than by
    // position.
    for (int pos = 0;; ++pos) {
        std::optional<sip_account> a = sip_account_find(pos, SIP_ACCOUNT_BY_POSITION);
        if (!a) break;
        ids.push_back(a->id);
    }
    for (int id : ids) {
        std::optional<sip_account> a = sip_account_find(id, SIP_ACCOUNT_BY_ID);
        // An account that is not registered, or whose unregistration cannot be built or sent, is
        // removed. The result is 1 while any account remains, else -1.
        if (a && unregister_identity(*a) == -1) sip_account_remove(id, SIP_ACCOUNT_BY_ID);
    }
    return sip_account_count() > 0 ? 1 : -1;
}

int capture_service_route(int rid, osip_message_t* response) {
    std::string set = service_route_of(response);
    if (!set.empty()) sip_account_set_service_route_by_reg_id(rid, set);
    return 0;
}

int update_registration_period(const eXosip_event_t* event) {
    if (event == nullptr) return -1;
    StackLock lock;
    eXosip_reg_t* reg = nullptr;
    // An unknown registration id is ignored with 0; only a null event gives -1.
    if (eXosip_reg_find_id(&reg, event->rid) != 0 || reg == nullptr) return 0;
    reg->r_reg_period = registration_refresh_period(event->response, reg->r_reg_period);
    return 0;
}
