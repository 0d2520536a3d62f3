// Requests to the operator's web services and to the provider registration server.
//
// A requester (a window, the main window controller) starts one connector per request and hears
// the outcome through PrefsResponseHandler on the main thread: result codes with payloads, the
// last one code 0 (a captcha image, code 2 of kReqOperatorTicket, is the last call of its own).
// Network failures, refused certificates, HTTP error pages, replies over kMaxReplyBytes and
// requests that receive nothing for kTimeoutMs all end as code 0 alone, the reason in the log.
//
// The connector is a child of its requester and dies with it; the requester is held weakly, so
// nothing is called on a requester that has gone. After code 0 (or the captcha) the requester
// may delete the connector, from inside PrefsResponseHandler too. Main thread only.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <concepts>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QUrl;

// Request types. The arguments each takes, in order, are given with it.
enum HttpRequestType {
    // Sign-up with the registration server's provider: user, password, sex ("M" or "F"), country,
    // e-mail. Codes: 1 [user, "", "", SIP server, ""] for a new account; -1 the user exists; -2
    // the server answered -2 for the account; -3 [reason text, maybe empty] any other refusal,
    // and an acceptance that names no usable account.
    kReqProviderSignup = 1,
    // Captcha for an operator sign-up: no arguments. Codes: 2 [ticket, image bytes] (the last
    // call), or -3 [status] then 0.
    kReqOperatorTicket = 3,
    // New operator account: ticket, captcha text, user, password, first name, last name, company,
    // address, postal code, city, e-mail, telephone, tax number, sex, country. Codes: 1 [user,
    // password, balance, operator registrar host, SIP user, SIP password] once logged in; -1 the
    // user exists; -3 [status] (-1 for a login that gave no account).
    kReqOperatorNewAccount = 4,
    // Directory search: user, number, gender, country, e-mail, from, city, provider. Codes: 1
    // [name, five texts, a number] per result; 2 when no further results follow.
    kReqDirectoryQuery = 10,
    // Operator login: login name, password, optional user data. Code 3 [SIP user, SIP password,
    // balance, user data] or, when the login failed, [user data]. A code 0 that ends a failed
    // exchange (no reply) carries [user data].
    kReqOperatorLogin = 11,
    // Number lookup: user, optional user data. Code 4 [number, user data], or [user data] when
    // the service had none. A code 0 that ends a failed exchange carries [user data].
    kReqOperatorUserLookup = 12,
};

// What a requester implements. `type` is the type the request was started with.
class NHttpRequester {
  public:
    virtual ~NHttpRequester() = default;
    virtual void PrefsResponseHandler(int type, int code, const QVariantList& data) = 0;
};

class NHttpConnector : public QObject {
  public:
    static constexpr qint64 kMaxReplyBytes = 1 << 20;
    static constexpr int kTimeoutMs = 10000;

    // Starts a request for `requester`; nullptr (and no call) for an unknown type, missing
    // arguments or values that cannot be sent.
    template <class Requester>
    requires std::derived_from<Requester, QObject> && std::derived_from<Requester, NHttpRequester>
    static NHttpConnector* initWithArray(Requester* requester, int type, const QVariantList& args) {
        return initWithArray(static_cast<QObject*>(requester),
                             static_cast<NHttpRequester*>(requester), type, args);
    }
    // The same with the requester's two faces given apart (`owner` is the object whose life
    // bounds the request, `requester` the one called).
    static NHttpConnector* initWithArray(QObject* owner, NHttpRequester* requester, int type,
                                         const QVariantList& args);

    ~NHttpConnector() override;
    NHttpConnector(const NHttpConnector&) = delete;
    NHttpConnector& operator=(const NHttpConnector&) = delete;

    // Stops the request; no further code is reported.
    void Cancel();
    // The requester's values handed back in payloads (types 11 and 12: the optional user data).
    const QVariantList& UserData() const { return iUserData; }
    int Type() const { return iRequestType; }
    // True once the exchange failed (no server, time-out, error page, refused certificate,
    // oversized reply): its code 0 then ends a request that never got an answer to read.
    bool ExchangeFailed() const { return exchangeFailed_; }

    // The registration server's host. An empty host or one that makes no valid address is
    // ignored (false). The host stays until it is set again or the program ends.
    static bool SetRegServer(const QString& host);
    // The host set last, else the built default (telvaro::prefs::DefaultRegistrationHost).
    static QString RegServer();

    // The one network access manager of the program (its cookies are shared by every request).
    static QNetworkAccessManager* Network();

  private:
    NHttpConnector(QObject* owner, NHttpRequester* requester, int type);

    bool Build(const QVariantList& args);
    bool BuildSignup(const QVariantList& args);
    bool BuildSearch(const QVariantList& args);
    bool BuildTicket();
    bool BuildNewAccount(const QVariantList& args);
    bool BuildScript(const QVariantList& args);
    bool DataToQivo(const QString& number);

    enum class Headers { None, Form, Soap };
    QNetworkRequest PrepareRequest(const QUrl& url, Headers headers) const;
    bool Post(const QUrl& url, Headers headers, const QByteArray& body);
    bool LoadURL(const QUrl& url) { return Post(url, Headers::None, {}); }

    void ReadyRead();
    void Finished();
    void Failed(const QString& why);
    void Drop();

    void TicketFinished();
    void NewAccountFinished();
    void NewAccountLoginFinished();
    void LoginFinished();
    void LookupFinished();
    void RegServerFinished();

    // Calls the requester; false when the exchange must stop here (the connector was cancelled or
    // deleted, or the requester has gone). After false nothing of the connector may be touched.
    bool Report(int code, const QVariantList& data = {});

    QPointer<QObject> iOwner;
    NHttpRequester* iDelegate;
    QPointer<QNetworkReply> iConnection;
    QByteArray iData;
    int iType;
    int iRequestType;
    QString iTicket;
    QString iUser;
    QString iPasswd;
    QVariantList iUserData;
    QString iSslProblem;
    bool iCancelled = false;
    bool exchangeFailed_ = false;
};
