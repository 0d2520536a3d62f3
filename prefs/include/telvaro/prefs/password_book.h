// What the preferences know about passwords kept in the keyring.
//
// A lookup that fails (keyring locked or not reachable) is remembered as such, so that an empty
// in-memory password is never taken for "no password" and written over the stored one. Only
// passwords the user changed are stored; one the keyring does not take is kept for the session.
// The user is told once, through the notice hook, the first time the keyring cannot be reached.
#pragma once

#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "telvaro/platform/keychain/keychain.h"

namespace telvaro::prefs {

class PasswordBook {
  public:
    using Notice = std::function<void(const QString& why)>;

    // A failure that happened before the hook was set is told when it is set.
    void SetNotice(Notice notice);

    // The password to show for `key`: one kept for the session, else the keyring's. nullopt
    // when the keyring could not be read (the caller shows an empty password).
    std::optional<QString> Load(const keychain::Key& key);

    // Brings the keyring in line with `password`. False when the keyring could not be reached
    // (the password is then kept for the session); true when it holds `password` or when nothing
    // needed storing.
    bool Save(const keychain::Key& key, const QString& password);

    // Removes the keyring's password for `key` (an account that is gone). False when the keyring
    // could not be reached.
    bool Forget(const keychain::Key& key);

    // True when the keyring is known to hold `password` for `key`.
    bool Holds(const keychain::Key& key, const QString& password) const;

  private:
    enum class State { Found, Absent, Failed };
    struct Entry {
        State state = State::Failed;
        QString stored;
    };
    using Id = std::tuple<std::string, std::string, std::string>;
    static Id IdOf(const keychain::Key& k) { return {k.server, k.user, k.kind}; }

    void Unreachable(const std::string& why);
    Entry Lookup(const keychain::Key& key);

    std::map<Id, Entry> entries_;
    std::map<Id, QString> session_;
    Notice notice_;
    QString untold_;
    bool told_ = false;
};

}  // namespace telvaro::prefs
