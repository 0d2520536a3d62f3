/*
 * Checks a user's password through PAM for a given service, either on the calling thread or in the
 * background, and wipes the password bytes as soon as the check no longer needs them.
 * CheckPassword runs pam_start, pam_authenticate and pam_acct_mgmt in that order. Converse answers
 * PAM's prompts, reading the password through a pointer. The PAM result codes are mapped to
 * Granted, Denied or Error.
 */
#include "telvaro/maintenance/auth_check.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "telvaro/platform/background.h"
#include "telvaro/platform/log.h"

namespace telvaro::maintenance {

namespace {

void Wipe(QByteArray& bytes) {
    // explicit_bzero is a clear that the compiler may not drop as a dead store.
    if (!bytes.isEmpty()) explicit_bzero(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

struct Conversation {
    const QByteArray* password;
};

// Answers the password prompt (the only one a password module asks) with the typed password;
// messages are dropped, any other prompt gets an empty answer.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || messages == nullptr || responses == nullptr)
        return PAM_CONV_ERR;
    const auto* conv = static_cast<const Conversation*>(data);
    // calloc leaves every resp null, so the messages skipped below get no answer. PAM frees the
    // array and its strings with free, which is why they are allocated with calloc and malloc.
    auto* replies =
        static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (replies == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
        const QByteArray& pw = *conv->password;
        const QByteArray empty;
        const QByteArray& answer = style == PAM_PROMPT_ECHO_OFF ? pw : empty;
        char* copy = static_cast<char*>(malloc(static_cast<size_t>(answer.size()) + 1));
        if (copy == nullptr) {
            // Only the entries before i can hold a copy; each one is zeroed before it is freed.
            for (int j = 0; j < i; ++j) {
                if (replies[j].resp == nullptr) continue;
                explicit_bzero(replies[j].resp, strlen(replies[j].resp));
                free(replies[j].resp);
            }
            free(replies);
            return PAM_BUF_ERR;
        }
        memcpy(copy, answer.constData(), static_cast<size_t>(answer.size()));
        copy[answer.size()] = '\0';
        replies[i].resp = copy;
    }
    *responses = replies;
    return PAM_SUCCESS;
}

}  // namespace

QString SessionUserName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the limit is indeterminate, and 16384 bytes is used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A failed lookup and a uid without an entry both give an empty name.
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    return QString::fromLocal8Bit(found->pw_name);
}

AuthResult CheckPassword(const QString& service, const QString& user, QByteArray& password) {
    // A password with a NUL would be cut short by PAM: refuse it rather than check a prefix.
    if (user.isEmpty() || password.contains('\0')) {
        Wipe(password);
        return user.isEmpty() ? AuthResult::Error : AuthResult::Denied;
    }
    Conversation data{&password};
    const pam_conv conv{&Converse, &data};
    pam_handle_t* handle = nullptr;
    const QByteArray service8 = service.toLocal8Bit();
    const QByteArray user8 = user.toLocal8Bit();
    int rc = pam_start(service8.constData(), user8.constData(), &conv, &handle);
    if (rc != PAM_SUCCESS) {
        Wipe(password);
        log::Format(log::Level::Warning, log::Category::Maintenance,
                    "the authorization check could not start (PAM error %d)", rc);
        return AuthResult::Error;
    }
    // PAM_DISALLOW_NULL_AUTHTOK makes accounts whose password is empty fail instead of letting
    // them through.
    rc = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // Converse reads the password through its pointer. From here on, any further prompt, such as
    // one from pam_acct_mgmt, is answered with an empty string.
    Wipe(password);
    AuthResult result = AuthResult::Granted;
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS) {
        // These codes are answers about the user or the account and count as Denied. Any other
        // code is a failure of the check itself.
        const bool refused = rc == PAM_AUTH_ERR || rc == PAM_USER_UNKNOWN || rc == PAM_MAXTRIES ||
                             rc == PAM_PERM_DENIED || rc == PAM_ACCT_EXPIRED ||
                             rc == PAM_NEW_AUTHTOK_REQD;
        result = refused ? AuthResult::Denied : AuthResult::Error;
        log::Format(log::Level::Info, log::Category::Maintenance,
                    "the authorization check refused: %s", pam_strerror(handle, rc));
    }
    pam_end(handle, rc);
    return result;
}

void CheckPasswordAsync(QObject* context, const QString& service, const QString& user,
                        QByteArray&& password, std::function<void(AuthResult)> done) {
    // The task holds only a shared pointer, so each copy of it reaches the one buffer that
    // CheckPassword wipes, and the caller's array is left empty.
    auto secret = std::make_shared<QByteArray>(std::move(password));
    password = QByteArray();
    platform::RunInBackground(
        context, [service, user, secret] { return CheckPassword(service, user, *secret); },
        std::move(done));
}

}  // namespace telvaro::maintenance
