// Helpers of the contacts tests: the XDG folders of a test and the sqlite3 tool.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "telvaro/testkit/testkit.h"

#include <QString>

#include <ostream>

// Readable QStrings in test failures.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace telvaro::contacts::testing {

namespace fs = std::filesystem;
namespace tk = telvaro::testkit;

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs the sqlite3 tool on `db` with `args`; its output, with "exit N" appended when it failed.
inline std::string Sqlite(const fs::path& db, std::initializer_list<std::string> args) {
    tk::TempDir out("contacts-sqlite");
    // Options, then the database, then the SQL.
    std::vector<std::string> ordered{"sqlite3", "-batch", "-bail"};
    for (const std::string& a : args)
        if (!a.empty() && a[0] == '-') ordered.push_back(a);
    ordered.push_back(db.string());
    for (const std::string& a : args)
        if (a.empty() || a[0] != '-') ordered.push_back(a);
    int rc = tk::RunCommand(ordered, std::chrono::milliseconds(30000), out / "log");
    std::string text = tk::ReadFile(out / "log");
    if (rc != 0) text += "exit " + std::to_string(rc);
    return text;
}

// The rows of a query as JSON objects (sqlite3 -json).
inline QJsonArray SqliteRows(const fs::path& db, const std::string& sql) {
    std::string text = Sqlite(db, {"-json", sql});
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).array();
}

}  // namespace telvaro::contacts::testing
