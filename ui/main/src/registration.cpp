// Accounts become SIP identities and registrations; an operator account first logs in to the
// operator's service for its SIP credentials, and a call through the operator first looks its
// number up there. The general row shows how the registrations stand; what failed is retried.
#include <QColor>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/platform/log.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/prefs/web/NHttpConnector.h"
#include "telvaro/ui/main/NMainWnd.h"

using telvaro::strings::Localized;
namespace tlog = telvaro::log;

namespace {

constexpr int kOperatorProvider = 2;
constexpr int kTerminateDelayMs = 500;
constexpr int kNotAvailableShownMs = 8000;
const QColor kRed = QColor::fromRgbF(1, 0, 0);

QString Text(const QVariantMap& account, const char* key) {
    return account.value(QLatin1String(key)).toString();
}

// The host of a server text: up to its first ":".
QString HostOf(const QString& server) {
    return server.section(u':', 0, 0);
}

bool IsTokenChar(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           QStringView(u"-.!%*_+`'~").contains(c);
}

// A display name as a From header takes it: as typed when it is words of token characters,
// else quoted with '"' and '\' escaped. Control characters never reach the header.
QString DisplayName(const QString& name) {
    QString clean;
    for (QChar c : name)
        if (c.unicode() >= 0x20 && c.unicode() != 0x7f) clean += c;
    bool plain = !clean.trimmed().isEmpty();
    for (QChar c : clean) plain = plain && (IsTokenChar(c) || c == u' ');
    if (plain) return clean;
    QString quoted = QStringLiteral("\"");
    for (QChar c : clean) {
        if (c == u'"' || c == u'\\') quoted += u'\\';
        quoted += c;
    }
    return quoted + u'"';
}

// The display name a From value starts with, unquoted; empty when it has none.
QString DisplayNameOf(const std::string& identity) {
    const QString from = QString::fromStdString(identity);
    if (!from.startsWith(u'"')) {
        const qsizetype lt = from.indexOf(u'<');
        return lt > 0 ? from.left(lt) : QString();
    }
    // A quoted name may hold "<" itself.
    QString name;
    for (qsizetype i = 1; i < from.size(); ++i) {
        if (from[i] == u'"') return from.indexOf(u'<', i) > i ? name : QString();
        if (from[i] == u'\\' && i + 1 < from.size()) ++i;
        name += from[i];
    }
    return {};
}

std::string IdentityText(const QString& display, const QString& user, const QString& server) {
    const QString uri = QStringLiteral("sip:%1@%2").arg(user, HostOf(server));
    return (display.isEmpty() ? uri : DisplayName(display) + u'<' + uri + u'>').toStdString();
}

}  // namespace

// One pending web request of the controller: the connector's requester, so a reply always finds
// the request that asked for it (its owner, so the connector goes with it).
struct NMainWnd::WebRequest : QObject, NHttpRequester {
    WebRequest(NMainWnd* wnd, int type) : QObject(wnd), wnd_(wnd), type_(type) {}
    void PrefsResponseHandler(int, int code, const QVariantList& data) override {
        wnd_->PrefsResponseHandler(this, code, data);
    }
    NMainWnd* wnd_;
    int type_;
    NHttpConnector* connector = nullptr;
    bool answered = false;  // a code 3 or 4 came
    int id = -1;            // login: the identity
    QString key;            // login: the account
    int line = 0;           // lookup: the line and number it dials, from `server`
    QString number;
    QString server;
};

QString NMainWnd::AccountKey(const QString& server, const QString& user) {
    return server + u'\n' + user;
}

void NMainWnd::SetRegistrationRetry(int first_ms, int max_ms) {
    retry_first_ms_ = std::max(1, first_ms);
    retry_max_ms_ = std::max(retry_first_ms_, max_ms);
}

int NMainWnd::PendingRetries() const {
    return static_cast<int>(std::count_if(retries_.begin(), retries_.end(), [](const auto& r) {
        return r.second->timer.isActive();
    }));
}

int NMainWnd::RetryDelay(const QString& server, const QString& user) const {
    auto it =
        retries_.find(server.isEmpty() && user.isEmpty() ? QString() : AccountKey(server, user));
    return it == retries_.end() || !it->second->timer.isActive() ? -1
                                                                 : it->second->timer.interval();
}

void NMainWnd::ShowConnecting() {
    QString server;
    for (const QVariant& v : prefs_.SIPArray()) {
        const QVariantMap a = v.toMap();
        if (Text(a, "Enabled") == QLatin1String("Y")) server = Text(a, "Route");
    }
    registration_note_.clear();
    SetMsg(QColor(Qt::black), 0);
    SetMsg(Localized("MWConn"), kStatus, 0);
    SetMsg(server, kStatus1, 0);
    SetAnimation(QStringLiteral("loging"));
}

bool NMainWnd::RegistrationUnderWay() const {
    for (const WebRequest* r : iHttpConnectors)
        if (r->type_ == kReqOperatorLogin) return true;
    for (int pos = 0, n = engine_.IdentityCount(); pos < n; ++pos) {
        const std::optional<sip_account> a = sip_account_find(pos, SIP_ACCOUNT_BY_POSITION);
        // Sent and not answered yet.
        if (a && a->reg_id >= 0 && a->state == REGISTRATION_NONE &&
            unregistering_.count(a->id) == 0)
            return true;
    }
    return false;
}

void NMainWnd::ShowNotRegistered() {
    ClearStatusForLine(0);
    SetMsg(kRed, 0);
    SetMsg(StatusValue(), kStatus, 0);
}

void NMainWnd::ShowAccountState(bool started) {
    if (started) {
        ShowConnecting();
        return;
    }
    bool enabled = false;
    QString no_password;
    for (const QVariant& v : prefs_.SIPArray()) {
        const QVariantMap a = v.toMap();
        if (Text(a, "Enabled") != QLatin1String("Y") || Text(a, "Route").isEmpty() ||
            Text(a, "UserId").isEmpty())
            continue;
        enabled = true;
        // The identity list takes no account without a password: it never registers.
        if (Text(a, "Pwd").isEmpty() && no_password.isEmpty()) no_password = Text(a, "UserId");
    }
    if (RegistrationUnderWay()) return;
    ClearAnimation();
    if (engine_.RegisteredCount() > 0) {
        registration_note_.clear();
        SetMsg(QColor(Qt::black), 0);
        SetMsg(StatusValue(), kStatus, 0);
        return;
    }
    if (!enabled)
        registration_note_ = Localized("MWNoSrv");
    else if (!no_password.isEmpty())
        registration_note_ = Localized("MWNoPwd").arg(no_password);
    // Otherwise a failure's reason, if one came, stays.
    ShowNotRegistered();
}

QString NMainWnd::FailureText() const {
    // Short: the status line shows about 28 characters.
    if (login_failed_) return Localized("RegLoginFailed");
    QString why;
    switch (failure_status_) {
        case 0:
        case 408:
            why = Localized("RegNoAnswer");
            break;
        case 401:
        case 403:
        case 407:
            why = Localized("RegWrongPwd");
            break;
        case 404:
            why = Localized("RegNoUser");
            break;
        default: {
            // The server's own words, as plain text of a sensible length.
            for (QChar c : QString::fromUtf8(failure_reason_).left(60))
                if (c.isPrint()) why += c;
            why = why.trimmed();
        }
    }
    if (failure_status_ <= 0) return why;
    if (why.isEmpty()) return Localized("MWRegFailedCode").arg(failure_status_);
    return Localized("MWRegFailed").arg(why, QString::number(failure_status_));
}

void NMainWnd::EngineFailed() {
    ClearAnimation();
    SetMsg(kRed, 0);
    SetMsg(Localized("MWNoEngine"), kStatus, 0);
    SetMsg(QString::fromStdString(engine_.StartError()), kSIPmsg, 0);
    ScheduleRetry(QString());
}

void NMainWnd::Register() {
    if (!engine_.Running()) {
        ShowConnecting();
        if (!engine_.Start(prefs_.STUNServer().toStdString(), prefs_.InputDevice(),
                           prefs_.OutputDevice())) {
            EngineFailed();
            return;
        }
        CancelRetry(QString());
    }
    bool started = false;
    for (const QVariant& v : prefs_.SIPArray()) {
        const QVariantMap a = v.toMap();
        const QString server = Text(a, "Route"), user = Text(a, "UserId"), pwd = Text(a, "Pwd");
        const QString key = AccountKey(server, user);
        const QByteArray user8 = user.toUtf8();
        const bool op = a.value(QStringLiteral("Provider")).toInt() == kOperatorProvider;
        int pos = sip_account_find_by_domain(server.toStdString(), SIP_ACCOUNT_BY_POSITION,
                                             user8.constData(), false);
        const std::optional<sip_account> old =
            pos >= 0 ? sip_account_find(pos, SIP_ACCOUNT_BY_POSITION) : std::nullopt;
        if (Text(a, "Enabled") == QLatin1String("N")) {
            CancelRetry(key);
            if (!old) continue;
            reregister_.erase(old->id);
            if (unregistering_.count(old->id) != 0) continue;
            if (engine_.UnregisterAt(pos) == -1) {
                // Not registered: nothing to undo at the registrar, nothing left to retry.
                engine_.DropIdentity(old->id);
            } else {
                unregistering_.insert(old->id);
            }
            continue;
        }
        // Without a server or a user there is nothing to register with.
        if (server.isEmpty() || user.isEmpty()) continue;
        if (old) {
            // Enabled again while its unregistration is under way: registered once that ends.
            if (unregistering_.count(old->id) != 0) {
                reregister_.insert(old->id);
                continue;
            }
            if (old->user_password == pwd.toStdString()) continue;
            // A changed password: a plain account registers again with it, an operator account
            // logs in again.
            if (!op && sip_account_set_credentials(old->id, old->identity, old->auth_user,
                                                   pwd.toStdString(), pwd.toStdString())) {
                CancelRetry(key);
                if (session_.RegisterAccount(old->id) >= 0) started = true;
                continue;
            }
            // A login still under way for the old password has nothing to register any more.
            for (WebRequest* r : std::vector<WebRequest*>(iHttpConnectors))
                if (r->type_ == kReqOperatorLogin && r->id == old->id) DropWebRequest(r);
            engine_.DropIdentity(old->id);
        }
        sip_account rec;
        rec.identity = IdentityText(Text(a, "CallerId"), user, server);
        rec.registrar = "sip:" + server.toStdString();
        rec.domain = server.toStdString();
        rec.auth_user = rec.user = user.toStdString();
        rec.password = rec.user_password = pwd.toStdString();
        if (sip_account_add(rec) < 0) {
            tlog::Format(tlog::Level::Warning, tlog::Category::Ui,
                         "account %s@%s: %s, not registered", user8.constData(),
                         qUtf8Printable(server),
                         pwd.isEmpty() ? "no password" : "not taken by the identity list");
            continue;
        }
        const int id =
            sip_account_find_by_domain(rec.domain, SIP_ACCOUNT_BY_ID, user8.constData(), false);
        if (id < 0) continue;
        identity_keys_[id] = key;
        if (op) {
            iCreditUser = iCurrActUser = user;
            if (StartOperatorLogin(id, a)) started = true;
            continue;
        }
        if (session_.RegisterAccount(id) < 0)
            tlog::Format(tlog::Level::Warning, tlog::Category::Ui,
                         "account %s@%s: the registration could not be sent", user8.constData(),
                         qUtf8Printable(server));
        started = true;
    }
    ShowAccountState(started);
}

bool NMainWnd::StartOperatorLogin(int id, const QVariantMap& account) {
    auto* request = new WebRequest(this, kReqOperatorLogin);
    request->id = id;
    request->key = AccountKey(Text(account, "Route"), Text(account, "UserId"));
    request->connector = NHttpConnector::initWithArray(
        request, request, kReqOperatorLogin,
        {Text(account, "UserId"), Text(account, "Pwd"), QVariant(id)});
    if (request->connector == nullptr) {
        LoginFailed(request, "the login request could not be made");
        return false;
    }
    iHttpConnectors.push_back(request);
    return true;
}

void NMainWnd::LookUpNumber(const QString& number, int line, const QString& server) {
    auto* request = new WebRequest(this, kReqOperatorUserLookup);
    request->line = line;
    request->number = number;
    request->server = server;
    request->connector = NHttpConnector::initWithArray(request, request, kReqOperatorUserLookup,
                                                       {number, QVariant(line)});
    if (request->connector == nullptr) {
        LookupFailed(request);
        return;
    }
    iHttpConnectors.push_back(request);
}

void NMainWnd::PrefsResponseHandler(WebRequest* request, int code, const QVariantList& data) {
    if (code == 3 && request->type_ == kReqOperatorLogin) {
        request->answered = true;
        const bool ok =
            data.size() >= 4 && !data[0].toString().isEmpty() && !data[1].toString().isEmpty();
        if (!ok) {
            LoginFailed(request, "the operator refused the login");
            return;
        }
        if (!sip_account_find(request->id, SIP_ACCOUNT_BY_ID)) {
            tlog::Write(tlog::Level::Warning, tlog::Category::Ui, "Internal error !");
        } else {
            UpdateIdentityInfo(request->id, data[0].toString(), data[1].toString());
            if (session_.RegisterAccount(request->id) < 0) ScheduleRetry(request->key);
        }
        iSaldo = iCurrActUser == iCreditUser
                     ? QStringLiteral("%1 %2").arg(Localized("PreCredit"), data[2].toString())
                     : QString();
        ShowSaldo();
        DropWebRequest(request);
    } else if (code == 4 && request->type_ == kReqOperatorUserLookup) {
        request->answered = true;
        // Without a number from the service the call goes to the number it was asked about.
        const QString number = data.size() >= 2 && !data[0].toString().isEmpty()
                                   ? data[0].toString()
                                   : request->number;
        // Nothing sent: the line waits for no call.
        if (request->server.isEmpty() ||
            engine_.Dial(number.left(CALL_TEXT_SIZE - 1), request->server) < 0)
            LookupFailed(request);
        else
            DropWebRequest(request);
    } else if (code == 0) {
        // The end of an exchange; without a reply before it the request failed on the way.
        if (request->answered)
            DropWebRequest(request);
        else if (request->type_ == kReqOperatorLogin)
            LoginFailed(request, "the operator's service did not answer");
        else
            LookupFailed(request);
    }
}

void NMainWnd::DropWebRequest(WebRequest* request) {
    std::erase(iHttpConnectors, request);
    if (request->connector) request->connector->Cancel();
    // The connector may still be on the stack below this reply.
    request->deleteLater();
}

void NMainWnd::LoginFailed(WebRequest* request, const char* why) {
    tlog::Format(tlog::Level::Warning, tlog::Category::Ui, "operator login: %s", why);
    const int id = request->id;
    const QString key = request->key;
    DropWebRequest(request);
    // Dropped, so that the retry logs in again.
    engine_.DropIdentity(id);
    identity_keys_.erase(id);
    iSaldo.clear();
    ShowSaldo();
    // Reported as a registrar's refusal would be.
    login_failed_ = true;
    session_.ReportLoginFailure();
    login_failed_ = false;
    ScheduleRetry(key);
}

void NMainWnd::LookupFailed(WebRequest* request) {
    const int line = request->line;
    DropWebRequest(request);
    tlog::Write(tlog::Level::Warning, tlog::Category::Ui, "operator number lookup failed");
    if (line < 1 || line > CALL_LINES) return;
    // Only a line still waiting for this lookup: no call was placed on it.
    if (engine_.LineState(line) != LINE_CALLING || engine_.CallIdOf(line) > 0) return;
    engine_.FreeEndedLine(line, session_.ReleasedLineState());
    ClearAnimation();
    ClearStatusForLine(line);
    SetMsg(kRed, line);
    SetMsg(Localized("MWNotAvail"), kStatus, line);
    SetMsg(QString(), kDisplay, line);
    SetStatusFieldAfter(line, kNotAvailableShownMs);
    session_.RefreshLines();
}

void NMainWnd::UpdateIdentityInfo(int id, const QString& user, const QString& pwd) {
    if (user.isEmpty() || pwd.isEmpty() || id < 0) return;
    const std::optional<sip_account> a = sip_account_find(id, SIP_ACCOUNT_BY_ID);
    if (!a) {
        tlog::Write(tlog::Level::Warning, tlog::Category::Ui, "Internal error !");
        return;
    }
    const std::string identity =
        IdentityText(DisplayNameOf(a->identity), user, QString::fromStdString(a->domain));
    sip_account_set_credentials(id, identity, user.toStdString(), pwd.toStdString(),
                                a->user_password);
}

void NMainWnd::UnregAcctRemoved() {
    const QVariantList& accounts = prefs_.SIPArray();
    bool removed = false;
    for (int pos = engine_.IdentityCount() - 1; pos >= 0; --pos) {
        const std::optional<sip_account> a = sip_account_find(pos, SIP_ACCOUNT_BY_POSITION);
        if (!a) continue;
        const QString key =
            AccountKey(QString::fromStdString(a->domain), QString::fromStdString(a->user));
        const bool kept = std::any_of(accounts.begin(), accounts.end(), [&](const QVariant& v) {
            const QVariantMap m = v.toMap();
            return AccountKey(Text(m, "Route"), Text(m, "UserId")) == key;
        });
        if (kept) continue;
        removed = true;
        // One that is not registered has nothing to unregister, and its retries end too.
        if (engine_.UnregisterAt(pos) == -1)
            engine_.DropIdentity(a->id);
        else
            sip_account_remove(pos, SIP_ACCOUNT_BY_POSITION);
        CancelRetry(key);
        unregistering_.erase(a->id);
        reregister_.erase(a->id);
    }
    // Logins under way for accounts that are gone have nothing to register.
    for (WebRequest* r : std::vector<WebRequest*>(iHttpConnectors))
        if (r->type_ == kReqOperatorLogin && !sip_account_find(r->id, SIP_ACCOUNT_BY_ID))
            DropWebRequest(r);
    if (removed) ShowAccountState(false);
}

void NMainWnd::PrefsApplied() {
    telvaro::engine::Engine::SetLocalRtpPort(prefs_.PortText());
    engine_.SetSoundDevices(prefs_.InputDevice(), prefs_.OutputDevice());
}

QList<QStringList> NMainWnd::GetRegisteredUsers() const {
    QList<QStringList> users;
    for (int pos = 0, n = engine_.IdentityCount(); pos < n; ++pos) {
        const std::optional<sip_account> a = sip_account_find(pos, SIP_ACCOUNT_BY_POSITION);
        if (a && a->reg_id >= 0 && a->state == REGISTRATION_REGISTERED)
            users.append({QString::fromStdString(a->user), QString::fromStdString(a->user_password),
                          QString::fromStdString(a->domain)});
    }
    return users;
}

QStringList NMainWnd::GetRegisteredServers() const {
    QStringList servers;
    for (const QStringList& u : GetRegisteredUsers()) servers << u[2];
    return servers;
}

int NMainWnd::GetRegisteredServerNumber() const {
    return static_cast<int>(GetRegisteredServers().size());
}

// --- the general row ---

void NMainWnd::RegistrationChanged(int id, int state) {
    // A number handed in before any account was up is dialled now, outside the event.
    if (state == REGISTRATION_REGISTERED && !pending_dial_.isEmpty() && !iTerminationDelay)
        QTimer::singleShot(0, this, [this] {
            if (!pending_dial_.isEmpty()) DialRequest(pending_dial_);
        });
    tlog::Format(tlog::Level::Info, tlog::Category::Ui, "account %d: %s", id,
                 state == REGISTRATION_REGISTERED ? "registered"
                 : state == REGISTRATION_FAILED   ? "registration failed"
                                                  : "unregistered");
    if (state == REGISTRATION_REGISTERED)
        RegistrationSucceeded(id);
    else if (state == REGISTRATION_FAILED)
        RegistrationFailed(id);
    else
        RegistrationTerminated(id);
}

namespace {

// While quitting, a registration event ends the wait once nothing is registered any more.
bool Quitting(bool delayed, int registered, QTimer& termination, NMainWnd* wnd) {
    if (!delayed) return false;
    if (registered == 0) {
        termination.stop();
        QTimer::singleShot(kTerminateDelayMs, wnd, &NMainWnd::RequestQuit);
    }
    return true;
}

}  // namespace

void NMainWnd::RegistrationSucceeded(int id) {
    ClearAnimation();
    if (Quitting(iTerminationDelay, engine_.RegisteredCount(), termination_timer_, this)) return;
    if (auto it = identity_keys_.find(id); it != identity_keys_.end()) CancelRetry(it->second);
    registration_note_.clear();
    ClearStatusForLine(0);
    const QList<QStringList> users = GetRegisteredUsers();
    const std::string mine = sip_account_registered_username(id, SIP_ACCOUNT_BY_ID);
    if (!mine.empty())
        iCurrActUser = QString::fromStdString(mine);
    else if (!users.isEmpty())
        iCurrActUser = users.first().first();
    SetMsg(QColor(Qt::black), 0);
    SetMsg(StatusValue(), kStatus, 0);
}

void NMainWnd::RegistrationFailed(int id) {
    ClearAnimation();
    if (Quitting(iTerminationDelay, engine_.RegisteredCount(), termination_timer_, this)) return;
    if (unregistering_.erase(id) != 0) {
        // The unregistration failed: one enabled again meanwhile goes on, a disabled one has
        // nothing left to do.
        if (reregister_.erase(id) != 0)
            session_.RegisterAccount(id);
        else
            engine_.DropIdentity(id);
        return;
    }
    if (auto it = identity_keys_.find(id); it != identity_keys_.end()) ScheduleRetry(it->second);
    registration_note_ = FailureText();
    if (engine_.RegisteredCount() == 0) ShowNotRegistered();
}

void NMainWnd::RegistrationTerminated(int id) {
    ClearAnimation();
    if (Quitting(iTerminationDelay, engine_.RegisteredCount(), termination_timer_, this)) return;
    unregistering_.erase(id);
    identity_keys_.erase(id);
    // Enabled again while it was being unregistered: the later request wins.
    const bool again = reregister_.erase(id) != 0;
    const QList<QStringList> users = GetRegisteredUsers();
    if (users.isEmpty()) {
        // An account disabled or removed: what the others say now.
        registration_note_.clear();
        ShowAccountState(false);
    } else {
        const bool still = std::any_of(users.begin(), users.end(),
                                       [&](const QStringList& u) { return u[0] == iCurrActUser; });
        if (!still) iCurrActUser = users.first().first();
        SetMsg(QColor(Qt::black), 0);
        SetMsg(StatusValue(), kStatus, 0);
    }
    if (again) Register();
}

// --- retries ---
//
// The SIP stack refreshes and retries a registration by itself; a retry here restarts with every
// failure it reports, so it steps in only where the stack stays silent for longer (a login that
// failed, an engine that did not start, a stack without retries of its own).

void NMainWnd::ScheduleRetry(const QString& key) {
    std::unique_ptr<Retry>& r = retries_[key];
    if (!r) {
        r = std::make_unique<Retry>();
        r->timer.setSingleShot(true);
        connect(&r->timer, &QTimer::timeout, this, [this, key] { RetryAccount(key); });
    }
    const int shift = std::min(r->failures, 20);
    ++r->failures;
    const qint64 wait = std::min<qint64>(static_cast<qint64>(retry_first_ms_) << shift,
                                         static_cast<qint64>(retry_max_ms_));
    r->timer.start(static_cast<int>(wait));
}

void NMainWnd::CancelRetry(const QString& key) {
    // Kept (it may be the timer calling): stopped and counted from zero again.
    if (auto it = retries_.find(key); it != retries_.end()) {
        it->second->timer.stop();
        it->second->failures = 0;
    }
}

void NMainWnd::RetryAccount(const QString& key) {
    if (terminated_ || iTerminationDelay) return;
    if (key.isEmpty() || !engine_.Running()) {
        Register();
        return;
    }
    std::optional<QVariantMap> account;
    for (const QVariant& v : prefs_.SIPArray()) {
        const QVariantMap a = v.toMap();
        if (AccountKey(Text(a, "Route"), Text(a, "UserId")) == key) account = a;
    }
    if (!account || Text(*account, "Enabled") == QLatin1String("N")) {
        CancelRetry(key);
        return;
    }
    const QByteArray user = Text(*account, "UserId").toUtf8();
    const int id = sip_account_find_by_domain(Text(*account, "Route").toStdString(),
                                              SIP_ACCOUNT_BY_ID, user.constData(), false);
    const bool op = account->value(QStringLiteral("Provider")).toInt() == kOperatorProvider;
    if (id >= 0 && op) {
        // A login whose registration failed logs in again: the credentials may have changed.
        engine_.DropIdentity(id);
        identity_keys_.erase(id);
    }
    if (id < 0 || op) {
        Register();
        return;
    }
    if (!sip_account_registered_username(id, SIP_ACCOUNT_BY_ID).empty()) return;
    // Its answer (or the stack's time-out) reports how it went; one that cannot be sent waits.
    if (session_.RegisterAccount(id) < 0) ScheduleRetry(key);
}
