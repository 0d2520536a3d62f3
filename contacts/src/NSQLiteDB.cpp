/*
 * Opens one SQLite file for the address book and runs parameterized statements on it. The
 * constructor makes the file owner-only, opens it and reads its schema version. A file that is not
 * an SQLite database is renamed to a free ".bad" name, and a fresh file is opened in its place.
 * Failures do not throw: they leave `db_` null and record `lastError_` and `lastCode_`, which
 * `Exec` also sets when it fails. `Exec` prepares a statement, binds QVariants by type, streams
 * rows to a callback and finalizes the statement on every path that prepared one.
 */
#include "telvaro/contacts/NSQLiteDB.h"
#include "telvaro/platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace telvaro::contacts {

namespace fs = std::filesystem;

namespace {

// Creates the file as private or makes an existing one private, before SQLite opens it: SQLite
// gives its journal the database file's mode.
bool MakePrivateFile(const fs::path& path, QString* why) {
    // Creates the file with mode 0600 if it is missing; an existing file keeps its mode until the
    // `fchmod` below.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Also tightens an existing file that had a wider mode.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    if (!ok) *why = QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return ok;
}

fs::path FreeAsideName(const fs::path& path) {
    fs::path bad = path;
    bad += ".bad";
    std::error_code ec;
    // Tries ".bad", then ".bad.2", ".bad.3" and so on, stopping at ".bad.999". An `exists` check
    // that fails counts the name as free.
    for (int n = 2; fs::exists(bad, ec) && n < 1000; ++n) {
        bad = path;
        bad += ".bad." + std::to_string(n);
    }
    return bad;
}

}  // namespace

NSQLiteDB::NSQLiteDB(fs::path path) : path_(std::move(path)) {
    // With no path, nothing is touched and `db_` stays null, so each `Exec` call fails.
    if (path_.empty()) {
        lastError_ = QStringLiteral("no folder for the address book");
        lastCode_ = SQLITE_CANTOPEN;
        return;
    }
    if (OpenFile()) {
        // Reading the schema is the first access to the file's header.
        int rc = sqlite3_exec(db_, "pragma schema_version;", nullptr, nullptr, nullptr);
        // `SQLITE_NOTADB` here means the header is not SQLite's. Other failures of this probe
        // leave the handle open.
        if (rc == SQLITE_NOTADB) {
            // The handle is closed before the file is renamed.
            sqlite3_close(db_);
            db_ = nullptr;
            fs::path bad = FreeAsideName(path_);
            std::error_code ec;
            fs::rename(path_, bad, ec);
            // A failed rename leaves `db_` null and returns early after logging its own warning.
            if (ec) {
                lastError_ = QStringLiteral(
                                 "%1 is not an SQLite 3 database and cannot be moved "
                                 "aside: %2")
                                 .arg(QString::fromStdString(path_.string()),
                                      QString::fromStdString(ec.message()));
                lastCode_ = SQLITE_NOTADB;
                telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Contacts,
                                     "Address book: %s", qPrintable(lastError_));
                return;
            }
            movedAside_ = bad;
            telvaro::log::Format(
                telvaro::log::Level::Warning, telvaro::log::Category::Contacts,
                "Address book: %s is not an SQLite 3 database; moved to %s, starting afresh",
                path_.c_str(), bad.c_str());
            // Opens a new, empty, private file. If this fails, the `!db_` check below logs it.
            OpenFile();
        }
    }
    if (!db_)
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Contacts,
                             "Address book: cannot open %s: %s", path_.c_str(),
                             qPrintable(lastError_));
}

NSQLiteDB::~NSQLiteDB() {
    if (db_) sqlite3_close_v2(db_);
}

bool NSQLiteDB::OpenFile() {
    QString why;
    if (!MakePrivateFile(path_, &why)) {
        lastError_ = why;
        lastCode_ = SQLITE_CANTOPEN;
        return false;
    }
    // No `SQLITE_OPEN_CREATE` is needed, because `MakePrivateFile` has already created the file.
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        // `sqlite3_open_v2` can return a handle even when it fails. Its message is preferred, and
        // the handle is closed afterwards.
        lastError_ = QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        lastCode_ = rc;
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // Extended codes are off, so `lastCode_` holds primary codes such as `SQLITE_BUSY`.
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    return true;
}

void NSQLiteDB::Fail(const char* what, int code) {
    lastCode_ = code;
    // Formats "what: SQLite message (code)"; `Exec` passes the SQL text as `what`.
    // `sqlite3_errmsg` reads `db_`, and `Exec` checks `db_` before calling this.
    lastError_ = QStringLiteral("%1: %2 (%3)")
                     .arg(QString::fromUtf8(what), QString::fromUtf8(sqlite3_errmsg(db_)))
                     .arg(code);
}

bool NSQLiteDB::Exec(const char* sql, std::initializer_list<QVariant> args, const RowFn& onRow) {
    if (!db_) {
        lastCode_ = SQLITE_CANTOPEN;
        // Keeps an earlier error, such as one from the constructor, rather than overwriting it.
        if (lastError_.isEmpty()) lastError_ = QStringLiteral("no database");
        return false;
    }
    if (!sql) return false;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK || !stmt) {
        Fail(sql, rc);
        sqlite3_finalize(stmt);
        return false;
    }
    // SQLite parameters are numbered from 1, in the order of `args`.
    int index = 1;
    for (const QVariant& v : args) {
        // Int and LongLong values bind as 64-bit integers and strings as UTF-8 text. Every other
        // type, bool and double included, binds as NULL.
        switch (v.typeId()) {
            case QMetaType::Int:
            case QMetaType::LongLong:
                rc = sqlite3_bind_int64(stmt, index, v.toLongLong());
                break;
            case QMetaType::QString: {
                QByteArray utf8 = v.toString().toUtf8();
                // `SQLITE_TRANSIENT` makes SQLite copy the bytes, because `utf8` is destroyed at
                // the end of this case.
                rc = sqlite3_bind_text64(stmt, index, utf8.constData(), utf8.size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            default:
                rc = sqlite3_bind_null(stmt, index);
                break;
        }
        if (rc != SQLITE_OK) {
            Fail(sql, rc);
            sqlite3_finalize(stmt);
            return false;
        }
        ++index;
    }
    // The busy handler has waited already when a step says SQLITE_BUSY; nothing is stepped again.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // The callback reads columns from `stmt` during the step and must not keep it, since
        // `stmt` is finalized afterwards.
        if (onRow) onRow(stmt);
    }
    if (rc != SQLITE_DONE) {
        Fail(sql, rc);
        sqlite3_finalize(stmt);
        return false;
    }
    sqlite3_finalize(stmt);
    return true;
}

std::int64_t NSQLiteDB::LastInsertRowID() const {
    // Returns -1 when there is no database.
    return db_ ? sqlite3_last_insert_rowid(db_) : -1;
}

int NSQLiteDB::Changes() const {
    // Counts the rows changed by the most recent statement, or 0 when there is no database.
    return db_ ? sqlite3_changes(db_) : 0;
}

}  // namespace telvaro::contacts
