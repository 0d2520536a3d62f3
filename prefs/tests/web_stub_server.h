// web_stub.py on a loopback port, serving HTTP and HTTPS with a certificate from an authority made
// for this run; the authority joins Qt's default trusted roots. For the tests of the windows and
// the program that talk to the web services.
#pragma once

#include <QJsonObject>
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "telvaro/testkit/testkit.h"

namespace telvaro::webtest {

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
    bool Run(const std::vector<std::string>& argv);
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void WriteRoutes();

    telvaro::testkit::TempDir dir_{"telvaro-webstub"};
    std::unique_ptr<telvaro::testkit::Process> stub_;
    QJsonObject routes_;
    QString host_;
    std::string problem_;
    bool ok_ = false;
};

}  // namespace telvaro::webtest
