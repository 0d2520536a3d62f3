// Passwords in the user's Secret Service keyring (schema "org.dravik.Telvaro.Password").
//
// An item is named by its server and user, plus a kind for web-service logins; a SIP password has
// no kind. Items are matched on exactly these attributes, so a SIP password and a web login with
// the same server and user never stand in for each other.
//
// A keyring that cannot be reached or is locked answers Unavailable, never NotFound: callers must
// not take it for "no password". The first locked item a process meets is offered to the Secret
// Service to unlock, which prompts the user; a prompt dismissed or unanswered leaves it locked.
// Calls block; each is bounded by a D-Bus timeout, and the prompt by two minutes.
#pragma once

#include <string>
#include <string_view>

namespace telvaro::keychain {

struct Key {
    std::string server;
    std::string user;
    std::string kind;  // empty for SIP passwords
};

enum class Status { Ok, NotFound, Unavailable };

struct Lookup {
    Status status = Status::Unavailable;
    std::string password;  // set when status is Ok
    std::string error;     // why, when status is Unavailable
};

Lookup FindPassword(const Key& key);

// Stores `password`, replacing the item of the same key. Ok or Unavailable (with `error`).
Status StorePassword(const Key& key, std::string_view password, std::string* error = nullptr);

// Removes the item of that key. NotFound when there was none.
Status DeletePassword(const Key& key, std::string* error = nullptr);

}  // namespace telvaro::keychain
