#include "telvaro/testkit/web_stub.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <fstream>

namespace telvaro::testkit {

namespace {

// Returns a with b appended; a is taken by value, so nested calls build one argument list out of
// braced pieces.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Returns an empty string on success, otherwise a message; every key, request and certificate ends
// up as a file in dir.
std::string MakeTestAuthority(const fs::path& dir) {
    if (!HaveProgram("openssl")) return "openssl is needed";
    auto path = [&](const char* name) { return (dir / name).string(); };
    // Key options shared by both requests: a P-256 EC key, written without a passphrase (-nodes).
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    {
        std::ofstream ext(dir / "server.ext");
        ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n";
        // The stream closes at the end of this block, before openssl reads the file.
        if (!ext.flush()) return "cannot write " + path("server.ext");
    }
    // Order matters: self-signed authority, then server key and CSR, then the CSR signed by the
    // authority; each step reads files made by the one before.
    const std::vector<std::vector<std::string>> steps = {
        With({"openssl", "req", "-x509"},
             With(ec, {"-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj",
                       "/CN=Telvaro test authority", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"})),
        With({"openssl", "req"}, With(ec, {"-keyout", path("server.key"), "-out",
                                           path("server.csr"), "-subj", "/CN=127.0.0.1"})),
        {"openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey",
         path("ca.key"), "-CAcreateserial", "-out", path("server.pem"), "-days", "2", "-extfile",
         path("server.ext")}};
    // Stops at the first step with a non-zero status and returns openssl.log's text as the reason.
    for (const auto& argv : steps)
        if (RunCommand(argv, 30s, dir / "openssl.log") != 0)
            return "openssl: " + ReadFile(dir / "openssl.log");
    return {};
}

// Changes Qt's process-wide default, so connections configured from it afterwards accept
// certificates signed by ca.pem.
void TrustTestAuthority(const fs::path& dir) {
    auto ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(
        QSslCertificate::fromPath(QString::fromStdString((dir / "ca.pem").string())));
    QSslConfiguration::setDefaultConfiguration(ssl);
}

// Each listen entry must begin with a port number; std::stoi reads the leading digits, so
// "4431:a.pem:a.key" gives 4431, and it throws on an entry without them. If not every port listens
// within 10 seconds, the Process is dropped here and nullptr is returned.
std::unique_ptr<Process> StartWebStub(const fs::path& dir, const std::vector<std::string>& listen,
                                      std::chrono::seconds lifetime) {
    std::vector<std::string> argv = {"python3", TELVARO_TESTKIT_WEB_STUB};
    std::vector<int> ports;
    for (const std::string& l : listen) {
        argv.insert(argv.end(), {"--listen", l});
        ports.push_back(std::stoi(l));
    }
    argv.insert(argv.end(), {"--routes", (dir / "routes.json").string(), "--log",
                             (dir / "requests.jsonl").string(), "--lifetime",
                             std::to_string(lifetime.count())});
    Process::Options o;
    o.logFile = dir / "stub.log";
    auto stub = std::make_unique<Process>(argv, o);
    const bool up = WaitFor(
        [&] {
            for (int port : ports)
                if (!TcpPortListening(port)) return false;
            return true;
        },
        10s);
    return up ? std::move(stub) : nullptr;
}

// Each step runs only if the ones before it succeeded; on a failure problem_ names it and ok_
// stays false.
WebStub::WebStub() {
    if (!HaveProgram("openssl") || !HaveProgram("python3")) {
        problem_ = "openssl and python3 are needed";
        return;
    }
    problem_ = MakeTestAuthority(dir_.path());
    if (!problem_.empty()) return;
    // routes.json must exist before the stub starts, because its path is on the stub's command
    // line.
    WriteRoutes();
    const int port = FreeTcpPort();
    stub_ = StartWebStub(
        dir_.path(), {std::to_string(port) + ":" + Path("server.pem") + ":" + Path("server.key")},
        600s);
    if (!stub_) {
        problem_ = "the stub did not start: " + ReadFile(dir_ / "stub.log");
        return;
    }
    host_ = QStringLiteral("127.0.0.1:%1").arg(port);
    TrustTestAuthority(dir_.path());
    ok_ = true;
}

WebStub::~WebStub() = default;

// QSaveFile writes to a temporary file and renames it on commit, so no half-written routes.json is
// ever read; if open fails, the old file stays.
void WebStub::WriteRoutes() {
    QSaveFile f(QString::fromStdString(Path("routes.json")));
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(QJsonDocument(routes_).toJson());
    f.commit();
}

// Setting a path again replaces its reply, and the whole table is rewritten each time.
void WebStub::Route(const QString& path, const QJsonValue& reply) {
    routes_[path] = reply;
    WriteRoutes();
}

QJsonObject WebStub::Body(const QString& text, int status) {
    return {{"status", status}, {"body", text}};
}

// Bytes travel as base64 in body_b64 because JSON strings cannot hold arbitrary bytes; no status
// is set.
QJsonObject WebStub::Bytes(const QByteArray& bytes) {
    return {{"body_b64", QString::fromLatin1(bytes.toBase64())}};
}

// An empty path returns every request; a missing log gives an empty vector. A line that is not a
// JSON object becomes an empty object, which is kept only when path is empty.
std::vector<QJsonObject> ReadWebStubRequests(const fs::path& dir, const QString& path) {
    std::vector<QJsonObject> out;
    QFile f(QString::fromStdString((dir / "requests.jsonl").string()));
    if (!f.open(QIODevice::ReadOnly)) return out;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine().trimmed();
        if (line.isEmpty()) continue;
        QJsonObject r = QJsonDocument::fromJson(line).object();
        if (path.isEmpty() || r["path"].toString() == path) out.push_back(r);
    }
    return out;
}

std::vector<QJsonObject> WebStub::Requests(const QString& path) const {
    return ReadWebStubRequests(dir_.path(), path);
}

std::vector<std::pair<QString, QString>> WebStub::Items(const QJsonObject& request,
                                                        const char* key) {
    std::vector<std::pair<QString, QString>> out;
    for (const QJsonValue& pair : request[QLatin1String(key)].toArray())
        out.emplace_back(pair[0].toString(), pair[1].toString());
    return out;
}

// A missing body_b64 decodes to an empty array.
QByteArray WebStub::BodyOf(const QJsonObject& request) {
    return QByteArray::fromBase64(request["body_b64"].toString().toLatin1());
}

}  // namespace telvaro::testkit
