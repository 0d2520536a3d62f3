// The web request connector against a scripted HTTP/HTTPS server on loopback (web_stub.py) whose
// certificate comes from a certificate authority made for each test.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSaveFile>
#include <QSysInfo>
#include <QXmlStreamReader>

#include <functional>
#include <memory>
#include <optional>

#include "telvaro/platform/log.h"
#include "telvaro/prefs/web/NHttpConnector.h"
#include "telvaro/prefs/web/NSOAP.h"
#include "telvaro/prefs/web/form_data.h"
#include "telvaro/prefs/web_hosts.h"
#include "telvaro/testkit/qt_events.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/web_stub.h"

namespace tk = telvaro::testkit;
using namespace std::chrono_literals;
using Items = std::vector<std::pair<QString, QString>>;

namespace {

// One handler call as the requester heard it: the request type, the result code and the data
// items.
struct Call {
    int type;
    int code;
    QVariantList data;
};

// "code[item,item] code[...]": the calls a requester heard, in a form a table can hold.
std::string Show(const std::vector<Call>& calls) {
    std::string out;
    for (const Call& c : calls) {
        QStringList items;
        for (const QVariant& v : c.data)
            items << (v.typeId() == QMetaType::QByteArray
                          ? QStringLiteral("<%1 bytes>").arg(v.toByteArray().size())
                          : v.toString());
        // Items are joined by ',' without escaping, so the expected strings must not hold a comma
        // inside a value.
        out += (out.empty() ? "" : " ") + std::to_string(c.code) + "[" +
               items.join(',').toStdString() + "]";
    }
    return out;
}

// Records every handler call into a vector the test owns, then runs the optional then with the
// code. This lets a test delete or cancel its connector from inside the handler. As a QObject it
// can own connectors, and RequesterGoneWhileTheRequestRuns shows that a connector is destroyed
// with it.
class Requester : public QObject, public NHttpRequester {
  public:
    explicit Requester(std::vector<Call>* heard) : heard_(heard) {}
    void PrefsResponseHandler(int type, int code, const QVariantList& data) override {
        heard_->push_back({type, code, data});
        if (then) then(code);
    }
    std::function<void(int code)> then;

  private:
    std::vector<Call>* heard_;
};

// Spin returns RunLoopUntil's result. Called with a predicate that is always false, it just lets
// events run for the given time.
bool Spin(const std::function<bool()>& done, int ms) {
    return tk::RunLoopUntil(done, std::chrono::milliseconds(ms));
}

// A run ends at a call with code 0, or, for a ticket request, at code 2. A successful ticket
// request sends only that one call (TicketThenCaptchaImage), with no 0 after it.
bool Over(const std::vector<Call>& calls) {
    return !calls.empty() && (calls.back().code == 0 ||
                              (calls.back().type == kReqOperatorTicket && calls.back().code == 2));
}

// Filled by both sinks installed in SetUpTestSuite and cleared in each SetUp, so a test sees only
// its own warnings.
QStringList gLog;  // warnings of the code under test

void KeepWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type >= QtWarningMsg) gLog << text;
}

class WebTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        qInstallMessageHandler(KeepWarnings);
        telvaro::log::SetSink([](const telvaro::log::Record& r) {
            if (r.level >= telvaro::log::Level::Warning) gLog << QString::fromStdString(r.text);
        });
    }
    static void TearDownTestSuite() {
        // Let the network thread close its connections before the program ends.
        delete NHttpConnector::Network();
        // The spin lets the work queued by deleting the shared manager run before the handlers are
        // removed.
        Spin([] { return false; }, 200);
        // The default handler and an empty sink are restored so that nothing writes to gLog after
        // the suite ends.
        qInstallMessageHandler(nullptr);
        telvaro::log::SetSink({});
    }

    // Each test gets a new temporary directory, new certificates, two ports and a new stub. The
    // stub serves port_ with a certificate from the test authority, and roguePort_ with a
    // self-signed one.
    void SetUp() override {
        ASSERT_TRUE(tk::HaveProgram("openssl") && tk::HaveProgram("python3"));
        MakeCertificates();
        port_ = tk::FreeTcpPort();
        roguePort_ = tk::FreeTcpPort();
        while (roguePort_ == port_) roguePort_ = tk::FreeTcpPort();
        // An empty routes file exists before the stub starts, so the stub has something to read.
        SetRoutes(QJsonObject{});
        stub_ = tk::StartWebStub(
            dir_.path(),
            {std::to_string(port_) + ":" + Path("server.pem") + ":" + Path("server.key"),
             std::to_string(roguePort_) + ":" + Path("rogue.pem") + ":" + Path("rogue.key")},
            240s);
        // If the stub fails to start, its log is shown.
        ASSERT_TRUE(stub_) << tk::ReadFile(dir_ / "stub.log");

        host_ = QStringLiteral("127.0.0.1:%1").arg(port_);
        // All three hosts point at the one stub, and requests are told apart by path. The
        // registrar host is only a name that comes back in the new-account result.
        for (const char* v : {"TELVARO_OPERATOR_ACCOUNT_HOST", "TELVARO_OPERATOR_SERVICE_HOST",
                              "TELVARO_REGISTRATION_HOST"})
            qputenv(v, host_.toUtf8());
        qputenv("TELVARO_OPERATOR_REGISTRAR_HOST", "sip.operator.test");

        // The per-run authority joins the system's, as a trusted root would.
        tk::TrustTestAuthority(dir_.path());
        // The manager is shared and outlives each test, and ConnectionRefusedAndSilentServer
        // shortens its timeout. Resetting it here keeps that change from reaching later tests.
        NHttpConnector::Network()->setTransferTimeout(NHttpConnector::kTimeoutMs);
        gLog.clear();
    }

    void MakeCertificates() {
        // MakeTestAuthority gives an empty string on success.
        ASSERT_EQ(tk::MakeTestAuthority(dir_.path()), "");
        // Right name, unknown issuer.
        ASSERT_EQ(
            tk::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Path("rogue.key"),
                            "-out", Path("rogue.pem"), "-days", "2", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"},
                           30s, dir_ / "openssl.log"),
            0)
            << tk::ReadFile(dir_ / "openssl.log");
    }

    // Gives a file name inside this test's directory, as a string the stub and openssl take.
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // Replies by path; a list is served in turn.
    void SetRoutes(const QJsonObject& routes) {
        // QSaveFile writes to a temporary file and renames it on commit, so the stub never reads a
        // half-written routes file.
        QSaveFile f(QString::fromStdString(Path("routes.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(routes).toJson());
        ASSERT_TRUE(f.commit());
    }
    // Routes add up within a test: the whole set is rewritten each time, so earlier paths stay
    // served.
    void Route(const QString& path, const QJsonValue& reply) {
        routes_[path] = reply;
        SetRoutes(routes_);
    }
    // Builds a plain text reply; the HTTP status is 200 unless given.
    static QJsonObject Body(const QString& text, int status = 200) {
        return {{"status", status}, {"body", text}};
    }

    // Gives every request the stub recorded in this test, in arrival order. The list is
    // cumulative, so tests that loop over cases count from a saved total or read only the first
    // entry.
    std::vector<QJsonObject> Requests() const { return tk::ReadWebStubRequests(dir_.path()); }
    // Each entry under key is a two-element array [name, value] decoded by the stub, so comparing
    // them checks the encoding end to end.
    static Items ItemsOf(const QJsonObject& request, const char* key) {
        Items out;
        for (const QJsonValue& pair : request[key].toArray())
            out.emplace_back(pair[0].toString(), pair[1].toString());
        return out;
    }
    // The stub stores bodies in base64 so that binary bytes survive JSON.
    static QByteArray BodyOf(const QJsonObject& request) {
        return QByteArray::fromBase64(request["body_b64"].toString().toLatin1());
    }

    // Runs one request to its end and gives what the requester heard.
    std::vector<Call> Run(int type, const QVariantList& args, int ms = 20000) {
        std::vector<Call> heard;
        {
            // The requester lives only inside this block. Because a connector goes with its
            // requester, leaving the block also removes any connector still running.
            Requester requester(&heard);
            // initWithArray gives nullptr when a request cannot start; then nothing is awaited and
            // the vector stays empty.
            NHttpConnector* c = NHttpConnector::initWithArray(&requester, type, args);
            EXPECT_NE(c, nullptr);
            if (c) {
                // On timeout, the calls heard so far are printed.
                EXPECT_TRUE(Spin([&] { return Over(heard); }, ms)) << Show(heard);
            }
        }
        return heard;
    }

    tk::TempDir dir_{"telvaro-web"};
    QJsonObject routes_;
    std::unique_ptr<tk::Process> stub_;
    int port_ = 0, roguePort_ = 0;
    QString host_;
};

// Holds plus, ampersand, equals, angle brackets, space and non-ASCII letters, each of which the
// form, query and XML encodings must carry intact.
const QString kTricky = QString::fromUtf8("a+b&c=d<e> Łódź");

// --- operator sign-up over SOAP ---

TEST_F(WebTest, TicketThenCaptchaImage) {
    // The array holds 16 bytes with NULs inside. sizeof minus one drops only the terminator, and
    // the length-taking constructor keeps the NULs.
    static const char png[] = "\x89PNG\r\n\x1a\n\0\0binary";
    const QByteArray image(png, sizeof png - 1);
    // The ticket comes with &amp; in it, which the reply reader decodes to "T+1&x".
    Route(
        "/soap/index.php",
        Body(
            R"(<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" )"
            R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><SOAP-ENV:Body><ns1:newTicketResponse xmlns:ns1="urn:k">)"
            R"(<status xsi:type="xsd:int">1</status><ticket xsi:type="xsd:string">T+1&amp;x</ticket>)"
            R"(</ns1:newTicketResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>)"));
    Route("/soap/secure.php", QJsonObject{{"body_b64", QString::fromLatin1(image.toBase64())}});

    // The ticket and the captcha image arrive together in one call with code 2, which Over treats
    // as the end.
    const auto heard = Run(kReqOperatorTicket, {});
    ASSERT_EQ(Show(heard), "2[T+1&x,<16 bytes>]") << "the captcha is the last call";
    EXPECT_EQ(heard[0].type, kReqOperatorTicket);
    EXPECT_EQ(heard[0].data[1].toByteArray(), image);

    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    const QJsonObject& soap = requests[0];
    const QString wsdl = QStringLiteral("https://%1/soap/index.php?wsdl").arg(host_);
    EXPECT_TRUE(soap["tls"].toBool());
    EXPECT_EQ(soap["method"], "POST");
    EXPECT_EQ(soap["path"], "/soap/index.php");
    EXPECT_EQ(soap["headers"]["Content-Type"], "text/xml");
    // SOAPAction carries the wsdl URL, and Content-Length must match the body actually sent.
    EXPECT_EQ(soap["headers"]["SOAPAction"], wsdl);
    EXPECT_EQ(soap["headers"]["Content-Length"].toString().toInt(), BodyOf(soap).size());
    // The expected body is built with the same NSOAP calls the connector is expected to make, so
    // the comparison is byte for byte.
    NSOAP expected("newTicket", wsdl);
    expected.AddParam("service", kOperatorServiceKey);
    expected.CloseOperation();
    EXPECT_EQ(BodyOf(soap), expected.description().toUtf8());

    const QJsonObject& captcha = requests[1];
    EXPECT_TRUE(captcha["tls"].toBool());
    EXPECT_EQ(captcha["method"], "POST");
    EXPECT_EQ(captcha["path"], "/soap/secure.php");
    // The decoded query item equals the raw ticket, so its '+' and '&' were encoded on the way.
    EXPECT_EQ(ItemsOf(captcha, "query_items"), (Items{{"ticket", "T+1&x"}}));
    EXPECT_EQ(BodyOf(captcha), "");
}

TEST_F(WebTest, TicketRefusedOrUnreadable) {
    // A status other than 1 is reported as -3 with ReadSoapReply's status: 0 as given, -1 for no
    // status, -2 for a non-number. A final 0 follows.
    const std::pair<const char*, const char*> cases[] = {
        {"<r><status>0</status></r>", "-3[0] 0[]"},
        {"<r><nothing/></r>", "-3[-1] 0[]"},
        {"<r><status>no</status></r>", "-3[-2] 0[]"},
    };
    for (const auto& [reply, heard] : cases) {
        Route("/soap/index.php", Body(reply));
        EXPECT_EQ(Show(Run(kReqOperatorTicket, {})), heard) << reply;
    }
    // Three runs made exactly three SOAP requests, so no captcha was asked for after a failed
    // ticket.
    EXPECT_EQ(Requests().size(), 3u) << "no captcha without a ticket";
}

QVariantList NewAccountArgs() {
    // ticket, captcha, user, password, first, last, company, address, postal code, city, e-mail,
    // phone, tax number, sex, country
    return {"TK",         "x7+",     "new+user", kTricky,  "Zoë",
            "O'Brien&Co", "<Firma>", "Ul. 1/2",  "00-950", "Kraków",
            "z+o@e.test", "+48 22",  "PL 1=2",   "F",      "Poland"};
}

// A new account takes three requests: the SOAP insert, a login with the new credentials, then a
// form report to the registration server. Code 1 carries the user and password, then the third
// login line, the registrar host, and the first and second login lines.
TEST_F(WebTest, NewAccountLogsInAndReportsToTheRegistrationServer) {
    Route("/soap/index.php", Body("<r><status>1</status></r>"));
    Route("/user.ipl", Body("48220001\r\nsip+pw\r\n12.50\r\n"));
    Route("/tlreg.php", Body("1.0&A&"));

    EXPECT_EQ(
        Show(Run(kReqOperatorNewAccount, NewAccountArgs())),
        "1[new+user," + kTricky.toStdString() + ",12.50,sip.operator.test,48220001,sip+pw] 0[]");

    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The envelope's parameters, read back as XML.
    QXmlStreamReader xml(BodyOf(requests[0]));
    Items params;
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.namespaceUri().isEmpty())
            params.emplace_back(xml.name().toString(), xml.readElementText());
    }
    ASSERT_FALSE(xml.hasError());
    // The parameters go in this order, with the ticket and captcha answer last. The names are sent
    // as they stand.
    EXPECT_EQ(params, (Items{{"action", "ins"},
                             {"service", kOperatorServiceKey},
                             {"user", "new+user"},
                             {"pass", kTricky},
                             {"imie", "Zoë"},
                             {"nazwisko", "O'Brien&Co"},
                             {"firma", "<Firma>"},
                             {"adres", "Ul. 1/2"},
                             {"kod", "00-950"},
                             {"miasto", "Kraków"},
                             {"email", "z+o@e.test"},
                             {"telefon", "+48 22"},
                             {"nip", "PL 1=2"},
                             {"ticket", "TK"},
                             {"secure", "x7+"}}));

    const QJsonObject& login = requests[1];
    EXPECT_TRUE(login["tls"].toBool());
    EXPECT_EQ(login["path"], "/user.ipl");
    EXPECT_EQ(ItemsOf(login, "query_items"),
              (Items{{"user", "new+user"}, {"pass", kTricky}, {"service", "telvaro"}}));

    const QJsonObject& report = requests[2];
    // The report goes over plain HTTP, while the SOAP call and the login use TLS.
    EXPECT_FALSE(report["tls"].toBool());
    EXPECT_EQ(report["path"], "/tlreg.php");
    EXPECT_EQ(report["headers"]["Content-Type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(report["headers"]["User-Agent"],
              "Dravik Smart Agent (" + QSysInfo::machineHostName() + ")");
    EXPECT_EQ(ItemsOf(report, "form_items"), (Items{{"ver", "0.0"},
                                                    {"code", "9"},
                                                    {"prov", "2"},
                                                    {"name", "Zoë"},
                                                    {"lastname", "O'Brien&Co"},
                                                    {"number", "48220001"},
                                                    {"city", "Kraków"},
                                                    {"country", "Poland"},
                                                    {"gender", "F"},
                                                    {"email", "z+o@e.test"}}));
}

// Status -6 gives -1 and stops before the login. Any other status except 1 gives -3 with that
// status. A login reply with too few lines, or with an escape byte, gives -3[-1] after two
// requests.
TEST_F(WebTest, NewAccountRefusals) {
    struct Case {
        const char* soap;
        const char* login;
        const char* heard;
        size_t requests;
    };
    const Case cases[] = {
        {"<r><status>-6</status></r>", "", "-1[] 0[]", 1},
        {"<r><status>-3</status></r>", "", "-3[-3] 0[]", 1},
        {"<r><status>1</status></r>", "only\none", "-3[-1] 0[]", 2},
        {"<r><status>1</status></r>", "us\x1b[er\npw\n1\n", "-3[-1] 0[]", 2},
    };
    // Requests() is cumulative, so each case counts only what it added since the last one.
    size_t before = 0;
    for (const Case& c : cases) {
        Route("/soap/index.php", Body(c.soap));
        Route("/user.ipl", Body(c.login));
        EXPECT_EQ(Show(Run(kReqOperatorNewAccount, NewAccountArgs())), c.heard) << c.soap;
        EXPECT_EQ(Requests().size() - before, c.requests) << c.soap;
        before = Requests().size();
    }
}

// --- operator login and number lookup ---

TEST_F(WebTest, LoginReplies) {
    // Three or more lines give code 3 with the lines, then the extra arguments. Fewer lines, a
    // lone CR inside a line, or a control character drop the lines and keep only the extra
    // arguments. CRLF endings are accepted, and an empty reply still gives code 3.
    const std::tuple<const char*, QVariantList, const char*> cases[] = {
        {"a\nb\nc", {"U"}, "3[a,b,c,U] 0[]"},
        {"a\nb", {"U"}, "3[U] 0[]"},
        {"a\nb\nc", {}, "3[a,b,c] 0[]"},
        {"", {}, "3[] 0[]"},
        {"alice\r\nsecret\r\n3.20\r\n", {7}, "3[alice,secret,3.20,7] 0[]"},
        {"al\rice\nsecret\n1", {7}, "3[7] 0[]"},
        {"alice\nse\x01cret\n1", {7}, "3[7] 0[]"},
    };
    for (const auto& [reply, userData, heard] : cases) {
        Route("/user.ipl", Body(reply));
        EXPECT_EQ(Show(Run(kReqOperatorLogin, QVariantList{"web", "pw"} + userData)), heard)
            << reply;
    }
    const QJsonObject login = Requests().at(0);
    EXPECT_TRUE(login["tls"].toBool());
    EXPECT_EQ(login["method"], "POST");
    // The raw query shows plain values sent unencoded, in the order user, pass, service.
    EXPECT_EQ(login["query"], "user=web&pass=pw&service=telvaro") << "plain values go as typed";
}

TEST_F(WebTest, LoginValuesArriveIntact) {
    Route("/user.ipl", Body("a\nb\nc"));
    // "p&user=evil" must arrive as one pass value, not as a second user item.
    Run(kReqOperatorLogin, {kTricky, "p&user=evil"});
    EXPECT_EQ(ItemsOf(Requests().at(0), "query_items"),
              (Items{{"user", kTricky}, {"pass", "p&user=evil"}, {"service", "telvaro"}}));
}

// The reply is cut down to digits and '+', '*' and '#', then the extra arguments follow. A reply
// with none of those characters leaves only the extra arguments. The lookup goes over plain HTTP.
TEST_F(WebTest, LookupKeepsOnlyDialCharacters) {
    const std::tuple<const char*, QVariantList, const char*> cases[] = {
        {"+48 (22) 123-45-67\r\n", {2}, "4[+48221234567,2] 0[]"},
        {"*31#", {}, "4[*31#] 0[]"},
        {"", {2}, "4[2] 0[]"},
        {"<html>none</html>", {2}, "4[2] 0[]"},
    };
    for (const auto& [reply, userData, heard] : cases) {
        Route("/getuser.ipl", Body(reply));
        EXPECT_EQ(Show(Run(kReqOperatorUserLookup, QVariantList{"bob"} + userData)), heard)
            << reply;
    }
    const QJsonObject lookup = Requests().at(0);
    EXPECT_FALSE(lookup["tls"].toBool());
    EXPECT_EQ(lookup["path"], "/getuser.ipl");
    EXPECT_EQ(lookup["query"], "user=bob&service=telvaro");
}

// --- failures ---

TEST_F(WebTest, ErrorPageIsAFailure) {
    // An HTTP error status makes the run fail even when the body is well formed. Only the extra
    // arguments come back, and signup has none.
    Route("/user.ipl", Body("alice\nsecret\n1.00\n", 500));
    EXPECT_EQ(Show(Run(kReqOperatorLogin, {"web", "pw", 5})), "0[5]");
    Route("/getuser.ipl", Body("0800123456", 404));
    EXPECT_EQ(Show(Run(kReqOperatorUserLookup, {"bob", 5})), "0[5]");
    Route("/tlreg.php", Body("1.0&A&alice&sip.example&", 503));
    EXPECT_EQ(Show(Run(kReqProviderSignup, {"alice", "pw", "F", "Chile", "a@b.test"})), "0[]");
    const QString log = gLog.join('\n');
    EXPECT_TRUE(log.contains("HTTP status 500")) << log.toStdString();
    // The status reaches the log, but the query that holds the password does not.
    EXPECT_FALSE(log.contains("pass=")) << "no password in the log";
}

TEST_F(WebTest, UnknownCertificateAuthorityIsRefused) {
    qputenv("TELVARO_OPERATOR_SERVICE_HOST",
            QStringLiteral("127.0.0.1:%1").arg(roguePort_).toUtf8());
    Route("/user.ipl", Body("alice\nsecret\n1.00\n"));
    EXPECT_EQ(Show(Run(kReqOperatorLogin, {"web", "pw", 9})), "0[9]");
    EXPECT_TRUE(Requests().empty()) << "the password never left";
    EXPECT_TRUE(gLog.join('\n').contains("certificate", Qt::CaseInsensitive))
        << gLog.join('\n').toStdString();
}

TEST_F(WebTest, ConnectionRefusedAndSilentServer) {
    // A freshly free port with no listener gives a refused connection.
    qputenv("TELVARO_OPERATOR_SERVICE_HOST",
            QStringLiteral("127.0.0.1:%1").arg(tk::FreeTcpPort()).toUtf8());
    EXPECT_EQ(Show(Run(kReqOperatorUserLookup, {"bob", 1})), "0[1]");

    qputenv("TELVARO_OPERATOR_SERVICE_HOST", host_.toUtf8());
    Route("/getuser.ipl", QJsonObject{{"silent", true}});
    NHttpConnector::Network()->setTransferTimeout(1000);  // the built 10 s, shortened
    EXPECT_EQ(Show(Run(kReqOperatorUserLookup, {"bob", 2})), "0[2]");
    EXPECT_TRUE(gLog.join('\n').contains("no answer")) << gLog.join('\n').toStdString();
}

TEST_F(WebTest, ReplySizeIsCapped) {
    // A reply of exactly kMaxReplyBytes is read, and its lookup result shows 500 sevens. One byte
    // more is a failure.
    Route("/getuser.ipl", QJsonObject{{"size", NHttpConnector::kMaxReplyBytes}});
    EXPECT_EQ(Show(Run(kReqOperatorUserLookup, {"bob"})), "4[" + std::string(500, '7') + "] 0[]");
    Route("/getuser.ipl", QJsonObject{{"size", NHttpConnector::kMaxReplyBytes + 1}});
    EXPECT_EQ(Show(Run(kReqOperatorUserLookup, {"bob", 3})), "0[3]");
}

// --- the requester's side ---

TEST_F(WebTest, RequesterGoneWhileTheRequestRuns) {
    Route("/getuser.ipl", QJsonObject{{"silent", true}});
    std::vector<Call> heard;
    auto* requester = new Requester(&heard);
    // The connector is a child of the requester, so the QPointer clears when the requester is
    // deleted.
    QPointer<NHttpConnector> child = NHttpConnector::initWithArray(requester, 12, {"a"});
    ASSERT_TRUE(child);
    // The test waits until the stub has the request, so the deletion happens mid-request.
    ASSERT_TRUE(Spin([&] { return Requests().size() == 1; }, 10000));
    delete requester;
    EXPECT_FALSE(child) << "the connector goes with its requester";

    // A connector kept apart from its requester calls nobody once the requester is gone.
    Route("/getuser.ipl", Body("123"));
    auto* second = new Requester(&heard);
    std::unique_ptr<NHttpConnector> apart(NHttpConnector::initWithArray(second, 12, {"b"}));
    // Detached from its parent, the connector outlives the requester through the unique_ptr. Its
    // reply, "123" this time, then reaches no handler.
    apart->setParent(nullptr);
    delete second;
    Spin([] { return false; }, 1500);
    EXPECT_EQ(Show(heard), "");
    EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(WebTest, RequesterDeletesOrCancelsInsideItsHandler) {
    Route("/user.ipl", Body("a\nb\nc"));
    std::vector<Call> heard;
    Requester requester(&heard);
    NHttpConnector* c = NHttpConnector::initWithArray(&requester, 11, {"u", "p", 1});
    // then captures c by reference, so after c is reassigned below, the same handler deletes the
    // new connector.
    requester.then = [&](int) { delete c; };
    ASSERT_TRUE(Spin([&] { return !heard.empty(); }, 10000));
    Spin([] { return false; }, 300);
    EXPECT_EQ(Show(heard), "3[a,b,c,1]") << "nothing after the connector is gone";

    // The same at a failure: a reply over the size limit.
    heard.clear();
    // A reply 4096 bytes over the limit gives failure code 0, and the handler deletes the
    // connector at that failure too.
    Route("/getuser.ipl", QJsonObject{{"size", NHttpConnector::kMaxReplyBytes + 4096}});
    c = NHttpConnector::initWithArray(&requester, 12, {"u", 2});
    ASSERT_TRUE(Spin([&] { return !heard.empty(); }, 10000));
    Spin([] { return false; }, 300);
    EXPECT_EQ(Show(heard), "0[2]");

    // Cancelled at the new account's login result: no report to the registration server.
    heard.clear();
    Route("/soap/index.php", Body("<r><status>1</status></r>"));
    Route("/tlreg.php", Body("1.0&A&"));
    c = NHttpConnector::initWithArray(&requester, kReqOperatorNewAccount, NewAccountArgs());
    // Cancel at code 1 stops the report to /tlreg.php. Cancel does not delete, so the test deletes
    // c at the end.
    requester.then = [&](int) { c->Cancel(); };
    ASSERT_TRUE(Spin([&] { return !heard.empty(); }, 10000));
    Spin([] { return false; }, 500);
    EXPECT_EQ(heard.size(), 1u) << Show(heard);
    EXPECT_EQ(heard[0].code, 1);
    for (const QJsonObject& r : Requests()) EXPECT_NE(r["path"], "/tlreg.php");
    delete c;
}

TEST_F(WebTest, CancelReportsNothing) {
    Route("/user.ipl", QJsonObject{{"silent", true}});
    std::vector<Call> heard;
    Requester requester(&heard);
    NHttpConnector* c = NHttpConnector::initWithArray(&requester, 11, {"u", "p", 1});
    ASSERT_TRUE(Spin([&] { return Requests().size() == 1; }, 10000));
    c->Cancel();
    Spin([] { return false; }, 300);
    // deleteLater only acts once the event loop runs, hence the short spin after it.
    c->deleteLater();
    Spin([] { return false; }, 100);
    EXPECT_EQ(Show(heard), "");
}

TEST_F(WebTest, RequestsThatCannotStart) {
    std::vector<Call> heard;
    Requester requester(&heard);
    // These fail to start: types 2 and 5 without arguments, one argument too few for signup,
    // directory, new account, login and lookup, and a control character in a SOAP field.
    const std::pair<int, QVariantList> cases[] = {
        {2, {}},
        {5, {}},
        {kReqProviderSignup, {"u", "p", "F", "PL"}},
        {kReqDirectoryQuery, {"u", "", "", "", "", "", ""}},
        {kReqOperatorNewAccount, QVariantList(14, "x")},
        {kReqOperatorLogin, {"u"}},
        {kReqOperatorUserLookup, {}},
        {kReqOperatorNewAccount,
         [] {
             QVariantList a = NewAccountArgs();
             a[4] = QString("bell\x07");  // XML cannot carry it
             return a;
         }()},
    };
    for (const auto& [type, args] : cases)
        EXPECT_EQ(NHttpConnector::initWithArray(&requester, type, args), nullptr) << type;
    Spin([] { return false; }, 200);
    // Nothing is reported later either, and no request reaches the stub.
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(Requests().empty());
}

// --- the registration server ---

TEST_F(WebTest, SignupFormAndReplies) {
    // Reply cases for the signup form. An 'A' answer gives code 1 with the user and server, with
    // empty slots between them. "-2" after 'A' becomes -2, and no field after 'A' or a CR inside
    // the user gives -3, while a trailing CRLF on the server is trimmed. 'R' with -1 gives -1, and
    // with any other value -3 plus that value. An unclosed field or an unknown letter gives plain
    // 0.
    const std::pair<const char*, const char*> cases[] = {
        {"1.0&A&alice&sip.qivo.test&", "1[alice,,,sip.qivo.test,] 0[]"},
        {"0.9&A&alice&x&y&sip.qivo.test&z&", "1[alice,,,sip.qivo.test,] 0[]"},
        {"1.0&A&-2&", "-2[] 0[]"},
        {"1.0&A&", "-3[] 0[]"},
        {"1.0&A&al\rice&sip.qivo.test&", "-3[] 0[]"},
        {"1.0&A&alice&sip.qivo.test\r\n&", "1[alice,,,sip.qivo.test,] 0[]"},
        {"1.0&R&-1&", "-1[] 0[]"},
        {"1.0&R&7&", "-3[7] 0[]"},
        {"1.0&R&", "-3[] 0[]"},
        {"1.0&A", "0[]"},
        {"1.0&Q&", "0[]"},
    };
    for (const auto& [reply, heard] : cases) {
        Route("/tlreg.php", Body(reply));
        EXPECT_EQ(
            Show(Run(kReqProviderSignup, {kTricky, "0}a", "M", "Côte d'Ivoire", "a+b@c.test"})),
            heard)
            << reply;
    }
    const QJsonObject form = Requests().at(0);
    EXPECT_FALSE(form["tls"].toBool());
    EXPECT_EQ(form["path"], "/tlreg.php");
    EXPECT_EQ(form["headers"]["Content-Type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(form["headers"]["User-Agent"],
              "Dravik Smart Agent (" + QSysInfo::machineHostName() + ")");
    EXPECT_EQ(ItemsOf(form, "form_items"), (Items{{"ver", "0.0"},
                                                  {"code", "1"},
                                                  {"user", kTricky},
                                                  {"pass", "+Gi1I6k=\n"},
                                                  {"gender", "M"},
                                                  {"country", "Côte d'Ivoire"},
                                                  {"email", "a+b@c.test"}}));
}

// Eight arguments; "from", the sixth, is sent last in the form.
TEST_F(WebTest, DirectorySearch) {
    const QVariantList query = {"Ann", "48", "F", "Poland", "ann@x.test", "50", "Łódź", "4"};
    // After 'A' or '0' and one skipped field, each group of seven fields makes one code-1 call.
    // The seventh field is read as a number, so "x" shows 0, and the unclosed "tail" is dropped.
    // 'A0', '0' and 'R' end with code 2, while 'A' does not.
    const std::pair<const char*, const char*> cases[] = {
        {"1.0&A0&skip&", "2[] 0[]"},
        {"1.0&A&skip&Ann&48221&F&PL&ann@x&Łódź&4&Bo&48&M&PL&bo@x&&x&tail",
         "1[Ann,48221,F,PL,ann@x,Łódź,4] 1[Bo,48,M,PL,bo@x,,0] 0[]"},
        {"1.0&0&skip&Ann&1&F&PL&a&c&4&", "1[Ann,1,F,PL,a,c,4] 2[] 0[]"},
        {"1.0&R&", "2[] 0[]"},
    };
    for (const auto& [reply, heard] : cases) {
        Route("/tlreg.php", Body(reply));
        EXPECT_EQ(Show(Run(kReqDirectoryQuery, query)), heard) << reply;
    }
    EXPECT_EQ(ItemsOf(Requests().at(0), "form_items"), (Items{{"ver", "0.0"},
                                                              {"code", "10"},
                                                              {"user", "Ann"},
                                                              {"number", "48"},
                                                              {"gender", "F"},
                                                              {"country", "Poland"},
                                                              {"email", "ann@x.test"},
                                                              {"city", "Łódź"},
                                                              {"prov", "4"},
                                                              {"from", "50"}}));
}

// The host is read from the environment. SetRegServer refuses an empty name, path or query
// characters, user info and spaces, and a refused call keeps the earlier choice.
TEST_F(WebTest, RegistrationServerChoiceOutlivesConnectors) {
    qputenv("TELVARO_REGISTRATION_HOST", "default.test.invalid");
    EXPECT_EQ(NHttpConnector::RegServer(), "default.test.invalid");
    for (const char* bad : {"", "evil.test/x?", "user@evil.test", "a b"})
        EXPECT_FALSE(NHttpConnector::SetRegServer(bad)) << bad;
    ASSERT_TRUE(NHttpConnector::SetRegServer(host_));
    EXPECT_FALSE(NHttpConnector::SetRegServer(""));
    EXPECT_EQ(NHttpConnector::RegServer(), host_);

    Route("/tlreg.php", Body("1.0&A0&skip&"));
    EXPECT_EQ(Show(Run(kReqDirectoryQuery, {"", "", "", "", "", "", "", ""})), "2[] 0[]");
    EXPECT_EQ(Show(Run(kReqDirectoryQuery, {"", "", "", "", "", "", "", ""})), "2[] 0[]");
    // The choice is held outside any connector, so both directory queries reached host_ and it
    // stays set after they are gone.
    EXPECT_EQ(NHttpConnector::RegServer(), host_) << "kept after connectors went";
    EXPECT_EQ(Requests().size(), 2u);
}

}  // namespace
