/*
 * Keeps the SIP accounts in a list behind one mutex. Each public function takes the lock, finds
 * the record with match and copies out what it needs, so callers never hold a reference into the
 * list. Records are matched by position, by id or by registration id; lookups by registration id
 * work only where a function lets match use them. New records get an id that is never reused and
 * start unregistered. A record counts as registered when its state is 1, and field lookups also
 * require a registration id of 0 or more.
 */
#include "telvaro/engine/sip/identity.h"

#include <iterator>
#include <list>
#include <mutex>

#include "identity_internal.h"

namespace {

std::list<sip_account> g_accounts;
// Ids only grow: a late answer for a removed account must never reach a newer one.
int g_next_id = 0;

bool registered(const sip_account& a) {
    // Both must hold: a state of 1 without a registration id does not count as registered here.
    return a.reg_id >= 0 && a.state == 1;
}

// The record that matches the key in one of the allowed modes, or end().
std::list<sip_account>::iterator match(int key, int mode, bool allow_reg_id) {
    if (mode == SIP_ACCOUNT_BY_POSITION) {
        // A position is counted from the front of the list, so it shifts when an earlier record is
        // removed.
        if (key < 0 || key >= static_cast<int>(g_accounts.size())) return g_accounts.end();
        return std::next(g_accounts.begin(), key);
    }
    for (auto it = g_accounts.begin(); it != g_accounts.end(); ++it) {
        if (mode == SIP_ACCOUNT_BY_ID && it->id == key) return it;
        // Lookups that pass false for allow_reg_id never find anything in SIP_ACCOUNT_BY_REG_ID
        // mode.
        if (mode == SIP_ACCOUNT_BY_REG_ID && allow_reg_id && it->reg_id == key) return it;
    }
    return g_accounts.end();
}

template <typename F>
std::string field_of(int key, int mode, bool allow_reg_id, bool registered_only, F get) {
    std::lock_guard lock(sip_account_mutex());
    auto it = match(key, mode, allow_reg_id);
    // An empty string means no match or not registered; it cannot be told apart from a field that
    // is itself empty.
    if (it == g_accounts.end() || (registered_only && !registered(*it))) return {};
    return get(*it);
}

}  // namespace

std::mutex& sip_account_mutex() {
    static std::mutex m;
    return m;
}

std::list<sip_account>& sip_account_list() {
    return g_accounts;
}

int sip_account_add(const sip_account& tmpl) {
    // Accounts without a user or a password to authenticate with are refused, and -1 is returned.
    if (tmpl.auth_user.empty() || tmpl.password.empty()) return -1;
    std::lock_guard lock(sip_account_mutex());
    sip_account& a = g_accounts.emplace_back(tmpl);
    a.id = g_next_id++;
    // New records start without a registration id and without a state, so they do not count as
    // registered.
    a.reg_id = -1;
    a.state = -1;
    return a.id;
}

void sip_account_remove(int key, int mode) {
    std::lock_guard lock(sip_account_mutex());
    // A negative key removes every account.
    if (key < 0) {
        g_accounts.clear();
        return;
    }
    auto it = match(key, mode, true);
    if (it != g_accounts.end()) g_accounts.erase(it);
}

std::optional<sip_account> sip_account_find(int key, int mode) {
    std::lock_guard lock(sip_account_mutex());
    auto it = match(key, mode, false);
    if (it == g_accounts.end()) return std::nullopt;
    // The record is copied, so the caller can keep it after the lock is released.
    return *it;
}

std::string sip_account_get_identity(int key, int mode) {
    return field_of(key, mode, false, false, [](const sip_account& a) { return a.identity; });
}

std::string sip_account_get_registrar(int key, int mode) {
    return field_of(key, mode, false, false, [](const sip_account& a) { return a.registrar; });
}

std::string sip_account_get_domain(int key, int mode) {
    return field_of(key, mode, false, false, [](const sip_account& a) { return a.domain; });
}

int sip_account_find_by_domain(const std::string& domain, int result_mode, const char* user,
                               bool registered_only) {
    std::lock_guard lock(sip_account_mutex());
    int position = 0;
    for (const sip_account& a : g_accounts) {
        // Here only state 1 is checked, not the registration id. The position counts every record,
        // including those skipped.
        if ((!registered_only || a.state == 1) && a.domain == domain &&
            (user == nullptr || a.user == user)) {
            if (result_mode == SIP_ACCOUNT_BY_ID) return a.id;
            if (result_mode == SIP_ACCOUNT_BY_POSITION) return position;
            // Any result mode other than id or position gives -1 even when an account matches.
            return -1;
        }
        ++position;
    }
    return -1;
}

int sip_account_first_registered() {
    std::lock_guard lock(sip_account_mutex());
    for (const sip_account& a : g_accounts)
        if (a.state == 1) return a.id;
    return -1;
}

void sip_account_set_reg_id(int key, int reg_id, int mode) {
    std::lock_guard lock(sip_account_mutex());
    auto it = match(key, mode, false);
    if (it != g_accounts.end()) it->reg_id = reg_id;
}

bool sip_account_set_credentials(int id, const std::string& identity, const std::string& auth_user,
                                 const std::string& password, const std::string& user_password) {
    if (auth_user.empty() || password.empty()) return false;
    std::lock_guard lock(sip_account_mutex());
    auto it = match(id, SIP_ACCOUNT_BY_ID, false);
    if (it == g_accounts.end()) return false;
    it->identity = identity;
    it->auth_user = auth_user;
    it->password = password;
    it->user_password = user_password;
    // Forgotten, so that the next challenge hands the new credential to the stack.
    it->realm.clear();
    return true;
}

void sip_account_set_state_by_reg_id(int reg_id, int state) {
    // -1 is the id of every record not registered yet, never one of an event.
    if (reg_id < 0) return;
    std::lock_guard lock(sip_account_mutex());
    auto it = match(reg_id, SIP_ACCOUNT_BY_REG_ID, true);
    if (it != g_accounts.end()) it->state = state;
}

void sip_account_set_service_route_by_reg_id(int reg_id, const std::string& route) {
    std::lock_guard lock(sip_account_mutex());
    auto it = match(reg_id, SIP_ACCOUNT_BY_REG_ID, true);
    if (it != g_accounts.end()) it->service_route = route;
}

std::string sip_account_registered_password(int key, int mode) {
    // The password and user-name lookups accept a registration id as the key, but the domain
    // lookup does not.
    return field_of(key, mode, true, true, [](const sip_account& a) { return a.user_password; });
}

std::string sip_account_registered_username(int key, int mode) {
    return field_of(key, mode, true, true, [](const sip_account& a) { return a.user; });
}

std::string sip_account_registered_domain(int key, int mode) {
    return field_of(key, mode, false, true, [](const sip_account& a) { return a.domain; });
}

int sip_account_count() {
    std::lock_guard lock(sip_account_mutex());
    return static_cast<int>(g_accounts.size());
}

int sip_account_count_registered() {
    std::lock_guard lock(sip_account_mutex());
    int n = 0;
    for (const sip_account& a : g_accounts)
        if (a.state == 1) ++n;
    return n;
}
