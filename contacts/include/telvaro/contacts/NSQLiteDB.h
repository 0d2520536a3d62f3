// One open SQLite 3 database and the statements run on it. Every value reaches SQLite as a bound
// parameter; statement texts are fixed. A locked database is waited for up to kBusyTimeoutMs per
// statement; every other failure is returned at once. Main thread only.
#pragma once

#include <sqlite3.h>

#include <QString>
#include <QVariant>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>

namespace telvaro::contacts {

class NSQLiteDB {
  public:
    static constexpr int kBusyTimeoutMs = 3000;

    // Opens (creating it when missing) the file at `path`; the file is made private (0600). A file
    // there that is not an SQLite 3 database is moved aside to "<path>.bad" (or "<path>.bad.N"
    // when that is taken), logged, and a new database is started in its place. An empty path or a
    // file that cannot be opened leaves the object without a database; LastError() says why.
    explicit NSQLiteDB(std::filesystem::path path);
    ~NSQLiteDB();
    NSQLiteDB(const NSQLiteDB&) = delete;
    NSQLiteDB& operator=(const NSQLiteDB&) = delete;

    bool IsOpen() const { return db_ != nullptr; }
    const std::filesystem::path& DBPath() const { return path_; }
    // Where a foreign file was moved aside at opening; empty when none was.
    const std::filesystem::path& MovedAside() const { return movedAside_; }

    using RowFn = std::function<void(sqlite3_stmt*)>;

    // Runs `sql` with `args` bound in order (QString as UTF-8 text, integers as 64-bit integers,
    // a null QVariant as NULL). `onRow` sees every result row. True when the statement ran to
    // its end; false (LastError() set) without a database or on any SQLite failure.
    bool Exec(const char* sql, std::initializer_list<QVariant> args = {}, const RowFn& onRow = {});

    // SQLite's row id of the last insert on this connection; -1 without a database.
    std::int64_t LastInsertRowID() const;
    // Rows changed by the last statement; 0 without a database.
    int Changes() const;

    // The last failure: what was run, SQLite's message and result code.
    const QString& LastError() const { return lastError_; }
    int LastCode() const { return lastCode_; }

  private:
    bool OpenFile();
    void Fail(const char* what, int code);

    std::filesystem::path path_;
    std::filesystem::path movedAside_;
    sqlite3* db_ = nullptr;
    QString lastError_;
    int lastCode_ = SQLITE_OK;
};

}  // namespace telvaro::contacts
