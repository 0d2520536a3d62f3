// Whether the session user may see a stored secret: they type their own login password, which is
// checked through PAM (service "telvaro", /etc/pam.d/telvaro). The check may block for seconds
// (pam_faildelay, a slow directory), so it runs on a thread of its own and reports back queued.
// The password is wiped as soon as PAM has taken it and is never logged.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

namespace telvaro::maintenance {

inline constexpr const char* kPamService = "telvaro";

enum class AuthResult { Granted, Denied, Error };

// The login name of the user running the program; empty when the system does not know them.
QString SessionUserName();

// Checks `password` for `user` with the PAM `service`. Blocks. `password` is wiped (filled with
// zeros and emptied) before this returns, whatever the outcome.
AuthResult CheckPassword(const QString& service, const QString& user, QByteArray& password);

// The same on its own thread; `done` runs on `context`'s thread, unless `context` has gone by
// then. The password is moved away from the caller at once and wiped by the thread.
void CheckPasswordAsync(QObject* context, const QString& service, const QString& user,
                        QByteArray&& password, std::function<void(AuthResult)> done);

}  // namespace telvaro::maintenance
