/*
 * Builds a loopback test server for HTTPS. The constructor uses openssl in a temporary directory
 * to make a certificate authority and a server certificate for 127.0.0.1. It then writes the
 * routes file, starts web_stub.py on a free port, waits for the port to listen and adds the
 * authority to Qt's default SSL configuration. Route keeps routes_ and rewrites routes.json on
 * every change so the script can read it. Requests reads back what the script logged to
 * requests.jsonl, and Items and BodyOf pick fields out of one logged request. Any failed step
 * leaves ok_ false.
 */
#include "web_stub_server.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace tk = telvaro::testkit;
using namespace std::chrono_literals;

namespace telvaro::webtest {

bool WebStub::Run(const std::vector<std::string>& argv) {
    // A command has up to 30 s. Any exit code other than 0 counts as failure, and the text of
    // openssl.log then becomes the problem.
    if (tk::RunCommand(argv, 30s, dir_ / "openssl.log") == 0) return true;
    problem_ = "openssl: " + tk::ReadFile(dir_ / "openssl.log");
    return false;
}

WebStub::WebStub() {
    if (!tk::HaveProgram("openssl") || !tk::HaveProgram("python3")) {
        problem_ = "openssl and python3 are needed";
        return;
    }
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    // Joins two argument lists. `a` is taken by value, so each call returns a new list.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The first command makes a self-signed authority valid for two days. The second makes the
    // server's key and a signing request with the name 127.0.0.1.
    if (!Run(with(
            {"openssl", "req", "-x509"},
            with(ec, {"-keyout", Path("ca.key"), "-out", Path("ca.pem"), "-days", "2", "-subj",
                      "/CN=Telvaro test authority", "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))) ||
        !Run(with({"openssl", "req"}, with(ec, {"-keyout", Path("server.key"), "-out",
                                                Path("server.csr"), "-subj", "/CN=127.0.0.1"}))))
        return;
    {
        QFile ext(QString::fromStdString(Path("server.ext")));
        if (!ext.open(QIODevice::WriteOnly)) return;
        ext.write(
            "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
    }
    if (!Run({"openssl", "x509", "-req", "-in", Path("server.csr"), "-CA", Path("ca.pem"), "-CAkey",
              Path("ca.key"), "-CAcreateserial", "-out", Path("server.pem"), "-days", "2",
              "-extfile", Path("server.ext")}))
        return;
    // The routes are written before the start, so the file named by --routes already exists.
    WriteRoutes();
    const int port = tk::FreeTcpPort();
    tk::Process::Options o;
    o.logFile = dir_ / "stub.log";
    stub_ = std::make_unique<tk::Process>(
        std::vector<std::string>{
            "python3", std::string(TELVARO_SOURCE_DIR) + "/prefs/tests/web_stub.py", "--listen",
            std::to_string(port) + ":" + Path("server.pem") + ":" + Path("server.key"), "--routes",
            Path("routes.json"), "--log", Path("requests.jsonl"), "--lifetime", "600"},
        o);
    if (!tk::WaitFor([&] { return tk::TcpPortListening(port); }, 10s)) {
        problem_ = "the stub did not start: " + tk::ReadFile(dir_ / "stub.log");
        return;
    }
    host_ = QStringLiteral("127.0.0.1:%1").arg(port);
    auto ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(Path("ca.pem"))));
    // Replacing the default configuration makes later connections in this process trust the
    // authority.
    QSslConfiguration::setDefaultConfiguration(ssl);
    ok_ = true;
}

WebStub::~WebStub() = default;

void WebStub::WriteRoutes() {
    QSaveFile f(QString::fromStdString(Path("routes.json")));
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(QJsonDocument(routes_).toJson());
    f.commit();
}

void WebStub::Route(const QString& path, const QJsonValue& reply) {
    // QSaveFile replaces the whole file on commit, so the script never reads a half-written route
    // table.
    routes_[path] = reply;
    WriteRoutes();
}

QJsonObject WebStub::Body(const QString& text, int status) {
    return {{"status", status}, {"body", text}};
}

QJsonObject WebStub::Bytes(const QByteArray& bytes) {
    return {{"body_b64", QString::fromLatin1(bytes.toBase64())}};
}

std::vector<QJsonObject> WebStub::Requests(const QString& path) const {
    std::vector<QJsonObject> out;
    QFile f(QString::fromStdString(Path("requests.jsonl")));
    if (!f.open(QIODevice::ReadOnly)) return out;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine().trimmed();
        if (line.isEmpty()) continue;
        // A line that is not JSON gives an empty object. That object is kept only when no path is
        // given.
        QJsonObject r = QJsonDocument::fromJson(line).object();
        if (path.isEmpty() || r["path"].toString() == path) out.push_back(r);
    }
    return out;
}

std::vector<std::pair<QString, QString>> WebStub::Items(const QJsonObject& request,
                                                        const char* key) {
    std::vector<std::pair<QString, QString>> out;
    // Each item is logged as a two-element array [name, value].
    for (const QJsonValue& pair : request[QLatin1String(key)].toArray())
        out.emplace_back(pair[0].toString(), pair[1].toString());
    return out;
}

QByteArray WebStub::BodyOf(const QJsonObject& request) {
    return QByteArray::fromBase64(request["body_b64"].toString().toLatin1());
}

}  // namespace telvaro::webtest
