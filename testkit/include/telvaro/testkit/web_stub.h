// Web services for tests: web_stub.py (python3) on loopback, serving HTTP, and HTTPS with a
// certificate from an authority made for the run (openssl) that joins Qt's trusted roots.
#pragma once

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "telvaro/testkit/testkit.h"

namespace telvaro::testkit {

// Writes an authority (ca.pem, ca.key) and a server certificate it signed for 127.0.0.1
// (server.pem, server.key) into `dir`: "" when made, else what openssl said.
std::string MakeTestAuthority(const fs::path& dir);

// Adds `dir`/ca.pem to Qt's default trusted roots, as a system authority would be.
void TrustTestAuthority(const fs::path& dir);

// Starts web_stub.py with one `--listen` per entry ("PORT" for HTTP, "PORT:CERT:KEY" for HTTPS
// too), the replies of `dir`/routes.json, its request log `dir`/requests.jsonl and its output in
// `dir`/stub.log; it ends itself after `lifetime`. Null when a port did not open within 10 s.
std::unique_ptr<Process> StartWebStub(const fs::path& dir, const std::vector<std::string>& listen,
                                      std::chrono::seconds lifetime);

// The requests web_stub.py logged in `dir`/requests.jsonl, oldest first; only those to `path` when
// given.
std::vector<QJsonObject> ReadWebStubRequests(const fs::path& dir, const QString& path = {});

// The stub on one port of its own with the run's authority, for the windows' and the program's
// tests.
class WebStub {
  public:
    WebStub();
    ~WebStub();
    WebStub(const WebStub&) = delete;
    WebStub& operator=(const WebStub&) = delete;

    // False (and why in Problem()) when it did not start.
    bool Ok() const { return ok_; }
    const std::string& Problem() const { return problem_; }
    // "127.0.0.1:<port>".
    const QString& Host() const { return host_; }

    // The reply for `path` (see web_stub.py); a JSON array is served in turn.
    void Route(const QString& path, const QJsonValue& reply);
    static QJsonObject Body(const QString& text, int status = 200);
    static QJsonObject Bytes(const QByteArray& bytes);

    // The requests so far, oldest first, as web_stub.py logged them; only those to `path` when
    // given.
    std::vector<QJsonObject> Requests(const QString& path = {}) const;
    // A logged request's form fields (or query items with `key` "query_items").
    static std::vector<std::pair<QString, QString>> Items(const QJsonObject& request,
                                                          const char* key = "form_items");
    static QByteArray BodyOf(const QJsonObject& request);

  private:
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void WriteRoutes();

    TempDir dir_{"telvaro-webstub"};
    std::unique_ptr<Process> stub_;
    QJsonObject routes_;
    QString host_;
    std::string problem_;
    bool ok_ = false;
};

}  // namespace telvaro::testkit
