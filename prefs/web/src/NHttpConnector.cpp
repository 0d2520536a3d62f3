/*
 * Sends requests to the operator's services and to the registration server, and turns their
 * answers into result codes. Each Build method turns the arguments into a form, a SOAP envelope or
 * a service URL, and Post sends it through the shared network manager. ReadyRead gathers the reply
 * up to the size limit. Finished then either turns a transport, status or certificate problem into
 * Failed, or dispatches on iType to the handler of the current step. Operator captcha and account
 * creation run as chains: a handler sets iType to a step state and posts the next request, while
 * iRequestType keeps the type reported to the requester. Report's false return means the connector
 * was cancelled, deleted or orphaned, and callers then stop touching it.
 */
#include "telvaro/prefs/web/NHttpConnector.h"
#include "telvaro/platform/log.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QSysInfo>
#include <QUrl>

#include <optional>

#include "number_text.h"
#include "telvaro/prefs/web/NSOAP.h"
#include "telvaro/prefs/web/form_data.h"
#include "telvaro/prefs/web_hosts.h"

using telvaro::prefs::LeadingInt;
using telvaro::prefs::LeadingNumber;

namespace {

// Steps of the request chains, kept in the type field while they run.
constexpr int kStateCaptcha = 5;
// The step values 5, 7 and 8 differ from every HttpRequestType value, so Finished's switch can
// tell a chain step from a first reply.
constexpr int kStateNewAccountLogin = 7;
constexpr int kStateNewAccountReport = 8;

// The provider a new operator account is reported for.
constexpr int kOperatorProvider = 2;

QString gRegHost;  // the registration server the user chose; empty for the built default

// Percent-encodes everything but unreserved ASCII, so "a&b=c" goes into a query as "a%26b%3Dc" and
// cannot add parameters.
QByteArray Encoded(const QString& value) {
    return QUrl::toPercentEncoding(value);
}

// Strict parsing and the host check turn bad host text into an empty QUrl, which Post refuses with
// a logged warning.
QUrl UrlOf(const QByteArray& text) {
    QUrl url = QUrl::fromEncoded(text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() ? url : QUrl();
}

QString Wsdl() {
    return QStringLiteral("https://%1/soap/index.php?wsdl")
        .arg(telvaro::prefs::OperatorAccountHost());
}

QUrl SoapUrl() {
    return UrlOf("https://" + telvaro::prefs::OperatorAccountHost().toUtf8() + "/soap/index.php");
}

QUrl CaptchaUrl(const QString& ticket) {
    return UrlOf("https://" + telvaro::prefs::OperatorAccountHost().toUtf8() +
                 "/soap/secure.php?ticket=" + Encoded(ticket));
}

// User and password travel in the query, which is why Where removes queries from logged addresses.
QUrl LoginUrl(const QString& user, const QString& pass) {
    return UrlOf("https://" + telvaro::prefs::OperatorServiceHost().toUtf8() +
                 "/user.ipl?user=" + Encoded(user) + "&pass=" + Encoded(pass) + "&service=telvaro");
}

QUrl LookupUrl(const QString& user) {
    return UrlOf("http://" + telvaro::prefs::OperatorServiceHost().toUtf8() +
                 "/getuser.ipl?user=" + Encoded(user) + "&service=telvaro");
}

// SetRegServer checks a host by building this URL, and every registration request uses the same
// function.
QUrl RegUrlFor(const QString& host) {
    return UrlOf("http://" + host.toUtf8() + "/tlreg.php");
}

// Where a request went, for the log: never its query, which may hold a password.
QString Where(const QUrl& url) {
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

QString ArgText(const QVariantList& args, qsizetype i) {
    return args.value(i).toString();
}

// A reply's field as text: UTF-8 when it is, else one character per byte.
QString FieldText(const QByteArray& field) {
    // A byte run that does not survive a UTF-8 round trip, such as a lone 0xE9, is read as
    // Latin-1, so no byte becomes a replacement character.
    QString text = QString::fromUtf8(field);
    return text.toUtf8() == field ? text : QString::fromLatin1(field);
}

void StripLineEnd(QString& text) {
    while (text.endsWith(u'\r') || text.endsWith(u'\n')) text.chop(1);
}

// Values that go into SIP headers must not be able to end a header line or start another.
bool FitsSipHeader(const QString& text) {
    // Rejects U+0000 to U+001F, tab included, and U+007F.
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    return true;
}

// A login reply's lines (SIP user, SIP password, balance, ...) without their line ends; nullopt
// for a reply of fewer than three lines or whose user or password could not go into SIP headers.
std::optional<QStringList> LoginLines(const QByteArray& reply) {
    // Only the first 1000 bytes are read. Splitting on LF before stripping also handles CRLF:
    // "u\r\np\r\n4.50" gives ["u", "p", "4.50"]. Callers index [2], hence the three-piece minimum.
    QStringList lines = QString::fromUtf8(reply.left(1000)).split(u'\n');
    if (lines.size() <= 2) return std::nullopt;
    for (QString& line : lines) StripLineEnd(line);
    if (!FitsSipHeader(lines[0]) || !FitsSipHeader(lines[1])) return std::nullopt;
    return lines;
}

// "+48 12-345\n" becomes "+4812345". The < 0x80 test drops digits outside ASCII.
QString DialCharacters(const QString& text) {
    QString number;
    for (QChar c : text)
        if ((c.isDigit() && c.unicode() < 0x80) || c == u'*' || c == u'#' || c == u'+') number += c;
    return number;
}

// Every registration form opens with the version field and then the numeric operation code.
CFormData Form(int code) {
    CFormData form;
    form.Add("ver", telvaro::prefs::FormVersionValue(QStringLiteral(TELVARO_VERSION)));
    form.Add("code", QString::number(code));
    return form;
}

}  // namespace

// --- the registration server ---

bool NHttpConnector::SetRegServer(const QString& host) {
    if (host.isEmpty()) return false;
    const QUrl url = RegUrlFor(host);
    // The host must name a server (and a port), not reach into the path or the user part.
    if (url.isEmpty() || url.path() != QLatin1String("/tlreg.php") || !url.userInfo().isEmpty() ||
        url.hasQuery() || url.hasFragment())
        return false;
    gRegHost = host;
    return true;
}

QString NHttpConnector::RegServer() {
    return gRegHost.isEmpty() ? telvaro::prefs::DefaultRegistrationHost() : gRegHost;
}

QNetworkAccessManager* NHttpConnector::Network() {
    // The QPointer lets a manager deleted with the application object be made again. The transfer
    // timeout ends a stalled reply with OperationCanceledError.
    static QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager(QCoreApplication::instance());
        manager->setTransferTimeout(kTimeoutMs);
    }
    return manager;
}

// --- creation ---

NHttpConnector::NHttpConnector(QObject* owner, NHttpRequester* requester, int type)
    : QObject(owner), iOwner(owner), iDelegate(requester), iType(type), iRequestType(type) {}

NHttpConnector* NHttpConnector::initWithArray(QObject* owner, NHttpRequester* requester, int type,
                                              const QVariantList& args) {
    // When Build fails, the connector is deleted here, so a null return leaves no request running.
    if (!owner || !requester) return nullptr;
    auto* connector = new NHttpConnector(owner, requester, type);
    if (!connector->Build(args)) {
        delete connector;
        return nullptr;
    }
    return connector;
}

NHttpConnector::~NHttpConnector() {
    Drop();
}

bool NHttpConnector::Build(const QVariantList& args) {
    switch (iType) {
        case kReqProviderSignup:
            return BuildSignup(args);
        case kReqOperatorTicket:
            return BuildTicket();
        case kReqOperatorNewAccount:
            return BuildNewAccount(args);
        case kReqDirectoryQuery:
            return BuildSearch(args);
        case kReqOperatorLogin:
        case kReqOperatorUserLookup:
            return BuildScript(args);
        default:
            return false;
    }
}

bool NHttpConnector::BuildSignup(const QVariantList& args) {
    if (args.size() < 5) return false;
    CFormData form = Form(kReqProviderSignup);
    form.Add("user", ArgText(args, 0));
    // The password goes out as scramble_password of its UTF-8 bytes, not as typed.
    form.Add("pass", QString::fromLatin1(scramble_password(ArgText(args, 1).toUtf8())));
    form.Add("gender", ArgText(args, 2));
    form.Add("country", ArgText(args, 3));
    form.Add("email", ArgText(args, 4));
    return Post(RegUrlFor(RegServer()), Headers::Form, form.Data());
}

bool NHttpConnector::BuildSearch(const QVariantList& args) {
    // "from" (argument 5) is appended last, after city and provider.
    if (args.size() < 8) return false;
    CFormData form = Form(kReqDirectoryQuery);
    form.Add("user", ArgText(args, 0));
    form.Add("number", ArgText(args, 1));
    form.Add("gender", ArgText(args, 2));
    form.Add("country", ArgText(args, 3));
    form.Add("email", ArgText(args, 4));
    form.Add("city", ArgText(args, 6));
    form.Add("prov", ArgText(args, 7));
    form.Add("from", ArgText(args, 5));
    return Post(RegUrlFor(RegServer()), Headers::Form, form.Data());
}

bool NHttpConnector::BuildTicket() {
    NSOAP soap(QStringLiteral("newTicket"), Wsdl());
    soap.AddParam(QStringLiteral("service"), QLatin1String(kOperatorServiceKey));
    soap.CloseOperation();
    return soap.IsValid() && Post(SoapUrl(), Headers::Soap, soap.description().toUtf8());
}

bool NHttpConnector::BuildNewAccount(const QVariantList& args) {
    if (args.size() < 15) return false;
    auto arg = [&](qsizetype i) { return ArgText(args, i); };
    // Saved in the order DataToQivo reads them: provider, first name, last name, city, country,
    // sex, e-mail (arguments 4, 5, 9, 14, 13, 10).
    iUserData = {kOperatorProvider, arg(4), arg(5), arg(9), arg(14), arg(13), arg(10)};
    NSOAP soap(QStringLiteral("newAcc"), Wsdl());
    const std::pair<const char*, QString> params[] = {
        {"action", QStringLiteral("ins")},
        {"service", QLatin1String(kOperatorServiceKey)},
        {"user", arg(2)},
        {"pass", arg(3)},
        {"imie", arg(4)},
        {"nazwisko", arg(5)},
        {"firma", arg(6)},
        {"adres", arg(7)},
        {"kod", arg(8)},
        {"miasto", arg(9)},
        {"email", arg(10)},
        {"telefon", arg(11)},
        {"nip", arg(12)},
        {"ticket", arg(0)},
        {"secure", arg(1)},
    };
    for (const auto& [name, value] : params) soap.AddParam(QLatin1String(name), value);
    soap.CloseOperation();
    if (!soap.IsValid() || !Post(SoapUrl(), Headers::Soap, soap.description().toUtf8()))
        return false;
    // Kept for NewAccountFinished, which logs in with them once the service accepts the account.
    iUser = arg(2);
    iPasswd = arg(3);
    return true;
}

bool NHttpConnector::BuildScript(const QVariantList& args) {
    iUserData.clear();
    if (iType == kReqOperatorLogin) {
        if (args.size() < 2) return false;
        // The user data is kept only when it was passed, so reports hand back exactly what the
        // caller gave.
        if (args.size() > 2) iUserData.append(args[2]);
        return LoadURL(LoginUrl(ArgText(args, 0), ArgText(args, 1)));
    }
    if (args.isEmpty()) return false;
    if (args.size() > 1) iUserData.append(args[1]);
    return LoadURL(LookupUrl(ArgText(args, 0)));
}

bool NHttpConnector::DataToQivo(const QString& number) {
    // Switching state first makes Finished end the chain with code 0 whatever the registration
    // server answers.
    iType = kStateNewAccountReport;
    CFormData form = Form(9);
    form.Add("prov", QString::number(iUserData.value(0).toInt()));
    form.Add("name", iUserData.value(1).toString());
    form.Add("lastname", iUserData.value(2).toString());
    form.Add("number", number);
    form.Add("city", iUserData.value(3).toString());
    form.Add("country", iUserData.value(4).toString());
    form.Add("gender", iUserData.value(5).toString());
    form.Add("email", iUserData.value(6).toString());
    return Post(RegUrlFor(RegServer()), Headers::Form, form.Data());
}

// --- the exchange ---

QNetworkRequest NHttpConnector::PrepareRequest(const QUrl& url, Headers headers) const {
    QNetworkRequest request(url);
    // The services speak HTTP/1.1; offering HTTP/2 only makes Qt 6.4 warn on every TLS connection.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // AlwaysNetwork keeps answers such as a login from being served from a cache.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    switch (headers) {
        case Headers::Soap:
            request.setRawHeader("Content-Type", "text/xml");
            request.setRawHeader("SOAPAction", Wsdl().toUtf8());
            break;
        case Headers::Form:
            request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
            request.setRawHeader(
                "User-Agent", "Dravik Smart Agent (" + QSysInfo::machineHostName().toUtf8() + ")");
            break;
        case Headers::None:
            break;
    }
    return request;
}

bool NHttpConnector::Post(const QUrl& url, Headers headers, const QByteArray& body) {
    // Chain steps reuse Post, so it first drops any attached reply and clears the previous step's
    // buffer and certificate text.
    Drop();
    iData.clear();
    iSslProblem.clear();
    if (url.isEmpty()) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Web,
                             "Web request: no valid address for request type %d", iRequestType);
        return false;
    }
    QNetworkReply* reply = Network()->post(PrepareRequest(url, headers), body);
    iConnection = reply;
    connect(reply, &QNetworkReply::readyRead, this, &NHttpConnector::ReadyRead);
    connect(reply, &QNetworkReply::finished, this, &NHttpConnector::Finished);
    // The errors are only recorded here and not ignored, so the handshake fails and Finished gives
    // these reasons.
    connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) {
        QStringList why;
        for (const QSslError& e : errors) why << e.errorString();
        iSslProblem = why.join(QLatin1String("; "));
    });
    return true;
}

void NHttpConnector::Drop() {
    QNetworkReply* reply = iConnection;
    iConnection = nullptr;
    if (!reply) return;
    // Disconnected first, so that the abort reports nothing.
    reply->disconnect(this);
    // iConnection is already cleared, and deleteLater avoids deleting the reply inside one of its
    // own signals.
    reply->abort();
    reply->deleteLater();
}

void NHttpConnector::Cancel() {
    // From now on, every Report returns false without calling the requester.
    iCancelled = true;
    Drop();
    iData.clear();
}

void NHttpConnector::ReadyRead() {
    QNetworkReply* reply = iConnection;
    if (!reply) return;
    // The limit is checked before reading. With 1,048,000 bytes held and 1,000 available, the
    // total of 1,049,000 exceeds 1,048,576, so the request fails and nothing is appended.
    if (iData.size() + reply->bytesAvailable() > kMaxReplyBytes) {
        Failed(QStringLiteral("the reply is larger than %1 bytes").arg(kMaxReplyBytes));
        return;
    }
    iData += reply->readAll();
}

void NHttpConnector::Finished() {
    QNetworkReply* reply = iConnection;
    if (!reply) return;
    QPointer<NHttpConnector> self(this);
    // Collects the last bytes under the same limit. If that failed, Failed has dropped the reply
    // and the requester may have deleted this connector.
    ReadyRead();
    if (!self || iConnection != reply) return;  // over the size limit: already reported

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString why;
    // The checks run in order: time-out, then an HTTP status outside 200–299 such as 404, then a
    // refused certificate, then any other error. A status of 0 with no error also fails.
    if (reply->error() == QNetworkReply::OperationCanceledError)
        why = QStringLiteral("no answer within %1 s").arg(Network()->transferTimeout() / 1000.0);
    else if (status != 0 && (status < 200 || status > 299))  // an error page is no reply
        why = QStringLiteral("HTTP status %1").arg(status);
    else if (reply->error() == QNetworkReply::SslHandshakeFailedError && !iSslProblem.isEmpty())
        why = QStringLiteral("certificate refused: ") + iSslProblem;
    else if (reply->error() != QNetworkReply::NoError || status == 0)
        why = reply->errorString();
    if (!why.isEmpty()) {
        Failed(why);
        return;
    }
    // The reply is released before dispatch so that a handler can post the next step.
    Drop();
    switch (iType) {
        case kReqOperatorTicket:
            TicketFinished();
            break;
        case kStateCaptcha: {
            // The captcha reply is the last call. Ticket and image are copied before clearing, and
            // no code 0 follows.
            const QVariantList data{iTicket, iData};
            iTicket.clear();
            iData.clear();
            Report(2, data);
            break;
        }
        case kReqOperatorNewAccount:
            NewAccountFinished();
            break;
        case kStateNewAccountLogin:
            NewAccountLoginFinished();
            break;
        case kStateNewAccountReport:
            iData.clear();
            Report(0);
            break;
        case kReqOperatorLogin:
            LoginFinished();
            break;
        case kReqOperatorUserLookup:
            LookupFinished();
            break;
        default:
            // Sign-up and directory search both arrive here.
            RegServerFinished();
            break;
    }
}

void NHttpConnector::Failed(const QString& why) {
    QUrl url;
    if (iConnection) url = iConnection->url();
    telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Web,
                         "Web request to %s failed: %s", qPrintable(Where(url)), qPrintable(why));
    Drop();
    iData.clear();
    exchangeFailed_ = true;
    // Login and lookup failures still return the caller's user data with code 0.
    const bool script = iRequestType == kReqOperatorLogin || iRequestType == kReqOperatorUserLookup;
    Report(0, script ? iUserData : QVariantList());
}

bool NHttpConnector::Report(int code, const QVariantList& data) {
    // iDelegate is called only while iOwner lives. Both checks are repeated afterwards because the
    // handler may cancel or delete this connector.
    if (iCancelled || !iOwner) return false;
    QPointer<NHttpConnector> self(this);
    iDelegate->PrefsResponseHandler(iRequestType, code, data);
    return self && !self->iCancelled && self->iOwner;
}

void NHttpConnector::TicketFinished() {
    const telvaro::prefs::SoapReply reply = telvaro::prefs::ReadSoapReply(iData, true);
    iData.clear();
    // With status 1, the captcha for the ticket is fetched next. Otherwise -3 with the status is
    // reported, and code 0 follows only if that report allows it.
    if (reply.status == 1) {
        iTicket = reply.ticket;
        iType = kStateCaptcha;
        if (!LoadURL(CaptchaUrl(iTicket))) Report(0);
        return;
    }
    if (Report(-3, {reply.status})) Report(0);
}

void NHttpConnector::NewAccountFinished() {
    // The state is set first so that the login reply reaches NewAccountLoginFinished. A service
    // status of -6 is reported as -1, and any status other than 1 as -3.
    iType = kStateNewAccountLogin;
    const telvaro::prefs::SoapReply reply = telvaro::prefs::ReadSoapReply(iData, false);
    iData.clear();
    if (reply.status == -6) {
        if (Report(-1)) Report(0);
    } else if (reply.status != 1) {
        if (Report(-3, {reply.status})) Report(0);
    } else if (!LoadURL(LoginUrl(iUser, iPasswd))) {
        Report(0);
    }
}

void NHttpConnector::NewAccountLoginFinished() {
    const std::optional<QStringList> lines = LoginLines(iData);
    iData.clear();
    if (!lines) {
        if (Report(-3, {-1})) Report(0);
        return;
    }
    const QStringList& l = *lines;
    // The balance comes from the third line, and the SIP user and password from the first two
    // lines.
    if (!Report(1, {iUser, iPasswd, l[2], telvaro::prefs::OperatorRegistrarHost(), l[0], l[1]}))
        return;
    // The SIP user is the number sent to the registration server. If that post cannot start, code
    // 0 ends the chain.
    if (!DataToQivo(l[0])) Report(0);
}

void NHttpConnector::LoginFinished() {
    const std::optional<QStringList> lines = LoginLines(iData);
    iData.clear();
    QVariantList data;
    // A login that could not be read sends only the user data.
    if (lines) data = {(*lines)[0], (*lines)[1], (*lines)[2]};
    data += iUserData;
    if (Report(3, data)) Report(0);
}

void NHttpConnector::LookupFinished() {
    // Only the first 500 bytes are scanned. An empty result leaves only the user data in code 4.
    const QString number = DialCharacters(QString::fromUtf8(iData.left(500)));
    iData.clear();
    QVariantList data;
    if (!number.isEmpty()) data.append(number);
    data += iUserData;
    if (Report(4, data)) Report(0);
}

void NHttpConnector::RegServerFinished() {
    CFormData form(std::move(iData));
    // Clearing after the move leaves iData empty whatever its moved-from state.
    iData.clear();
    const std::optional<QByteArray> version = form.GetNext();
    const std::optional<QByteArray> status = form.GetNext();
    // The first two fields are version and status; without both, only code 0 is sent.
    if (!version || !status) {
        Report(0);
        return;
    }
    if (iType == kReqProviderSignup) {
        if (*status == "A") {
            std::optional<QByteArray> user, server;
            // From version 1.0 on, the user field comes straight before the server field. Older
            // replies put two fields between them and one after.
            if (LeadingNumber(*version) >= 1.0) {
                user = form.GetNext();
                server = form.GetNext();
            } else {
                user = form.GetNext();
                form.GetNext();
                form.GetNext();
                server = form.GetNext();
                form.GetNext();
            }
            QString u = user ? FieldText(*user) : QString();
            QString s = server ? FieldText(*server) : QString();
            StripLineEnd(u);
            StripLineEnd(s);
            bool go = true;
            // A user starting with -2 reports -2. Code 1 needs both fields present and fit for SIP
            // headers.
            if (user && LeadingInt(*user) == -2)
                go = Report(-2);
            else if (user && server && FitsSipHeader(u) && FitsSipHeader(s))
                go = Report(1, {u, QString(), QString(), s, QString()});
            else  // no account to use: a refusal without a reason
                go = Report(-3, {QString()});
            if (!go) return;
        } else if (*status == "R") {
            // A reason starting with -1 means the user exists. Any other reason is passed on as
            // text.
            const std::optional<QByteArray> reason = form.GetNext();
            bool go = true;
            if (!reason)
                go = Report(-3, {QString()});
            else if (LeadingInt(*reason) == -1)
                go = Report(-1);
            else
                go = Report(-3, {FieldText(*reason)});
            if (!go) return;
        }
    } else if (status->startsWith('A') || status->startsWith('0')) {
        // The field after the status is skipped. Each row has seven fields, and the loop stops
        // when the fifth is missing. For example, after "1.0&A&x&", the fields "n&a&b&c&d&e&7&"
        // give code 1 ["n", "a", "b", "c", "d", "e", 7].
        form.GetNext();
        for (;;) {
            std::optional<QByteArray> f[7];
            for (auto& field : f) field = form.GetNext();
            if (!f[4]) break;
            QVariantList row;
            for (int i = 0; i < 6; ++i) row.append(f[i] ? FieldText(*f[i]) : QString());
            // 0 when the field is missing or holds no leading number.
            row.append(f[6] ? LeadingInt(*f[6]).value_or(0) : 0);
            if (!Report(1, row)) return;
        }
        // A status containing '0' adds code 2 before the final 0, and status R reports code 2
        // alone.
        if (status->contains('0') && !Report(2)) return;
    } else if (*status == "R") {
        if (!Report(2)) return;
    }
    Report(0);
}
