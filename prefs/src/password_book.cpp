/*
 * PasswordBook sits between the preferences and the keychain: entries_ caches the last known state
 * of each item, session_ keeps passwords the keyring refused so they last for this run, and one
 * notice tells the user the keyring is unreachable. Lookup refreshes entries_ on each call, Load
 * prefers a session password, and Save skips writes that would change nothing.
 */
#include "telvaro/prefs/password_book.h"

#include "telvaro/platform/log.h"

namespace telvaro::prefs {

void PasswordBook::SetNotice(Notice notice) {
    notice_ = std::move(notice);
    // A failure reported before any callback was set is delivered here, once.
    if (notice_ && !told_ && !untold_.isEmpty()) {
        told_ = true;
        notice_(untold_);
    }
}

void PasswordBook::Unreachable(const std::string& why) {
    telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Prefs, "Keyring: %s",
                         why.c_str());
    // Every failure is logged, but told_ lets the user hear of only the first; until a callback
    // exists the text waits in untold_.
    if (told_) return;
    QString text = QString::fromStdString(why);
    if (!notice_) {
        untold_ = text;
        return;
    }
    told_ = true;
    notice_(text);
}

PasswordBook::Entry PasswordBook::Lookup(const keychain::Key& key) {
    keychain::Lookup r = keychain::FindPassword(key);
    Entry e;
    switch (r.status) {
        case keychain::Status::Ok:
            e = {State::Found, QString::fromStdString(r.password)};
            break;
        case keychain::Status::NotFound:
            e = {State::Absent, {}};
            break;
        case keychain::Status::Unavailable:
            Unreachable(r.error);
            break;
    }
    // The result is cached whatever the status, so Holds and Save see the latest answer.
    entries_[IdOf(key)] = e;
    return e;
}

std::optional<QString> PasswordBook::Load(const keychain::Key& key) {
    Entry e = Lookup(key);
    // The lookup runs even when a session password exists, so entries_ is refreshed; the session
    // password still wins.
    if (auto s = session_.find(IdOf(key)); s != session_.end()) return s->second;
    if (e.state == State::Failed) return std::nullopt;
    return e.stored;
}

bool PasswordBook::Holds(const keychain::Key& key, const QString& password) const {
    auto it = entries_.find(IdOf(key));
    return it != entries_.end() && it->second.state == State::Found &&
           it->second.stored == password;
}

bool PasswordBook::Save(const keychain::Key& key, const QString& password) {
    const Id id = IdOf(key);
    auto it = entries_.find(id);
    Entry e = it != entries_.end() ? it->second : Entry{};
    if (e.state == State::Failed) {
        // An empty password after a failed lookup is what the failure left, not the user's
        // choice: never store it over an item that could not be read.
        if (password.isEmpty()) return true;
        e = Lookup(key);
        if (e.state == State::Failed) {
            session_[id] = password;
            return false;
        }
    }
    // Nothing is written when the keyring already holds this password, or when no item exists and
    // the password is empty: an empty password never creates an item.
    if (e.state == State::Found ? e.stored == password : password.isEmpty()) {
        session_.erase(id);
        return true;
    }
    std::string why;
    QByteArray bytes = password.toUtf8();
    if (keychain::StorePassword(key, {bytes.constData(), static_cast<size_t>(bytes.size())},
                                &why) != keychain::Status::Ok) {
        // A failed store marks the item Failed and keeps the password in session_, so Load still
        // returns it this run.
        entries_[id] = {State::Failed, {}};
        session_[id] = password;
        Unreachable(why);
        return false;
    }
    entries_[id] = {State::Found, password};
    session_.erase(id);
    return true;
}

bool PasswordBook::Forget(const keychain::Key& key) {
    const Id id = IdOf(key);
    session_.erase(id);
    std::string why;
    // Only an unreachable keyring is a failure; any other status records the item Absent.
    if (keychain::DeletePassword(key, &why) == keychain::Status::Unavailable) {
        entries_[id] = {State::Failed, {}};
        Unreachable(why);
        return false;
    }
    entries_[id] = {State::Absent, {}};
    return true;
}

}  // namespace telvaro::prefs
