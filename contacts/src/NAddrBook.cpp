/*
 * Keeps the address book as a list of shared rows (nodes_) backed by a SQLite table ADDRBOOK, and
 * tells model_ about every insert, removal, reset and row change. Open creates the table when it
 * is missing, then ReadFromDB loads it. Edits change the rows in memory. SaveRecord, or SaveAll in
 * one transaction, writes them back, updating rows that have an ID and inserting rows whose ID is
 * 0. Store failures go through ReportFailure, which records lastFailure_ and emits StoreFailed
 * only for the first one. The row's SIP server is kept in the Forname column and the number in
 * Tel.
 */
#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/platform/log.h"

#include <QtDebug>

#include <algorithm>
#include <ctime>

#include "telvaro/contacts/NAddrBookModel.h"
#include "telvaro/contacts/NSQLiteDB.h"
#include "telvaro/contacts/sort_rows.h"
#include "telvaro/platform/paths.h"

namespace telvaro::contacts {

namespace fs = std::filesystem;

namespace {

fs::path DefaultFile() {
    // On failure the function logs and returns an empty path; there is no exception.
    auto dir = paths::AppDataDir();
    if (!dir) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Contacts,
                             "Address book: cannot make the folder %s; contacts will not be kept",
                             (paths::DataHome() / "Dravik").c_str());
        return {};
    }
    return *dir / "AddrBook";
}

// Prefixes the message with the file path, unless the path is empty.
QString Where(const fs::path& file, const QString& what) {
    if (file.empty()) return what;
    return QStringLiteral("%1: %2").arg(QString::fromStdString(file.string()), what);
}

QString ColumnText(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    // A NULL column reads as an empty string, not a null QString.
    if (!text) return QStringLiteral("");
    // Uses the byte count, so the text is not cut at an embedded zero byte.
    return QString::fromUtf8(text, sqlite3_column_bytes(stmt, column));
}

}  // namespace

NABRowPtr NABRow::Make(QString name, QString number, QString server) {
    auto row = std::make_shared<NABRow>();
    row->iName = std::move(name);
    row->iNumber = std::move(number);
    row->iServer = std::move(server);
    return row;
}

NAddrBook::NAddrBook(QObject* parent) : NAddrBook(DefaultFile(), parent) {}

NAddrBook::NAddrBook(const fs::path& file, QObject* parent)
    : QObject(parent), model_(std::make_unique<NAddrBookModel>(*this)) {
    // Created after model_, because Open fills nodes_ through a model reset.
    db_ = std::make_unique<NSQLiteDB>(file);
    Open();
}

NAddrBook::~NAddrBook() = default;

void NAddrBook::Open() {
    // A file that failed to open keeps only its error; the book stays empty.
    if (!db_->IsOpen()) {
        lastFailure_ = Where(db_->DBPath(), db_->LastError());
        return;
    }
    bool found = false;
    bool ran = db_->Exec("pragma table_info(ADDRBOOK);", {}, [&](sqlite3_stmt*) { found = true; });
    if (!ran) {
        // The table may well be there (a locked file): leave the file alone.
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Contacts,
                             "Address book: cannot read the schema of %s: %s",
                             db_->DBPath().c_str(), qPrintable(db_->LastError()));
    } else if (!found &&
               !db_->Exec("CREATE TABLE ADDRBOOK (ID INTEGER PRIMARY KEY, Name, Forname, Tel, "
                          "Picture);")) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Contacts,
                             "Address book: cannot create the table in %s: %s",
                             db_->DBPath().c_str(), qPrintable(db_->LastError()));
    }
    // Runs even after a schema failure; a failed read leaves nodes_ empty.
    ReadFromDB();
}

void NAddrBook::ReadFromDB() {
    std::vector<NABRowPtr> rows;
    bool ok = db_->Exec("select ID, Name, Forname, Tel from ADDRBOOK;", {}, [&](sqlite3_stmt* s) {
        // Make takes name, number, server, so Tel (column 3) becomes the number and Forname
        // (column 2) the server.
        auto row = NABRow::Make(ColumnText(s, 1), ColumnText(s, 3), ColumnText(s, 2));
        row->iId = sqlite3_column_int64(s, 0);
        rows.push_back(std::move(row));
    });
    // Logged only when the database is open, since a closed one already set lastFailure_ in Open.
    if (!ok && db_->IsOpen())
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Contacts,
                             "Address book: cannot read %s: %s", db_->DBPath().c_str(),
                             qPrintable(db_->LastError()));
    model_->beginResetModel();
    nodes_ = std::move(rows);
    model_->endResetModel();
}

bool NAddrBook::HasDatabase() const {
    return db_->IsOpen();
}

fs::path NAddrBook::DBPath() const {
    return db_->DBPath();
}

void NAddrBook::ReportFailure(const QString& what) {
    lastFailure_ = Where(db_->DBPath(), what);
    telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Contacts,
                         "Address book: not stored: %s", qPrintable(lastFailure_));
    // Every failure is logged, but only the first is signalled.
    if (told_) return;
    told_ = true;
    emit StoreFailed(lastFailure_);
}

std::int64_t NAddrBook::SaveRecord(NABRow& row) {
    // Returns -1 when the database is closed and 0 when the write fails; any value of 0 or less is
    // reported.
    if (!db_->IsOpen()) {
        ReportFailure(db_->LastError());
        return -1;
    }
    std::int64_t id = SaveRecordQuiet(row);
    if (id <= 0) ReportFailure(db_->LastError());
    return id;
}

bool NAddrBook::SaveAll() {
    if (!db_->IsOpen()) {
        // Nothing to keep, so a closed database is no failure.
        if (nodes_.empty()) return true;
        ReportFailure(db_->LastError());
        return false;
    }
    // One transaction: a locked file costs one busy wait, not one per row, and a failure leaves
    // the file and the rows' ids as they were.
    if (!db_->Exec("begin immediate;")) {
        ReportFailure(db_->LastError());
        return false;
    }
    std::vector<NABRow*> inserted;
    QString failure;
    for (const NABRowPtr& row : nodes_) {
        // Taken before saving, because SaveRecordQuiet gives a new row its ID.
        bool isNew = row->iId == 0;
        if (SaveRecordQuiet(*row) <= 0) {
            failure = db_->LastError();
            break;
        }
        if (isNew) inserted.push_back(row.get());
    }
    // Commits only when every row was written; any failure rolls back the whole batch.
    if (failure.isEmpty() && !db_->Exec("commit;")) failure = db_->LastError();
    if (failure.isEmpty()) return true;
    db_->Exec("rollback;");
    // The rollback removed the inserted records, so those rows go back to ID 0 and are inserted
    // again on the next save instead of updating records that no longer exist.
    for (NABRow* row : inserted) row->iId = 0;
    ReportFailure(failure);
    return false;
}

std::int64_t NAddrBook::SaveRecordQuiet(NABRow& row) {
    // A saved row is updated in place and keeps its ID; 0 signals failure.
    if (row.iId != 0) {
        return db_->Exec(
                   "update ADDRBOOK set Name=?, Forname=?, Tel=? where ID=?;",
                   {row.iName, row.iServer, row.iNumber, QVariant::fromValue<qint64>(row.iId)})
                   ? row.iId
                   : 0;
    }
    // The NULL ID lets SQLite assign one. The server goes into Forname and the picture is stored
    // empty.
    if (!db_->Exec("insert into ADDRBOOK values(NULL, ?, ?, ?, ?);",
                   {row.iName, row.iServer, row.iNumber, QStringLiteral("")}))
        return 0;
    std::int64_t id = db_->LastInsertRowID();
    // The row's ID is set only when SQLite gave a positive one.
    if (id > 0) row.iId = id;
    return id;
}

void NAddrBook::DeleteUser(int index) {
    if (index < 0 || index >= static_cast<int>(nodes_.size())) return;
    NABRowPtr row = nodes_[index];
    // A row that holds a subscription ID asks for that subscription to end.
    if (row->iSid >= 0) emit UnsubscribeRequested(row->iSid);
    // A row never saved (ID 0) has no record to delete.
    if (row->iId != 0 &&
        !db_->Exec("delete from ADDRBOOK where ID=?;", {QVariant::fromValue<qint64>(row->iId)}))
        ReportFailure(db_->LastError());
    // The row leaves the table even when the database delete failed.
    model_->beginRemoveRows({}, index, index);
    nodes_.erase(nodes_.begin() + index);
    model_->endRemoveRows();
}

std::optional<QString> NAddrBook::NameForNumber(const QString& number) const {
    // Returns the first row with that exact number.
    for (const NABRowPtr& row : nodes_)
        if (row->iNumber == number) return row->iName;
    return std::nullopt;
}

void NAddrBook::GetNumbers(QStringList* numbers) const {
    if (!numbers) return;
    // Appends; the list is not cleared first.
    for (const NABRowPtr& row : nodes_) numbers->append(row->iNumber);
}

void NAddrBook::SetAvailability(bool available, const QString& number, int sid) {
    std::int64_t now = std::time(nullptr);
    // Every row with that number is updated and redrawn, not just the first.
    for (size_t i = 0; i < nodes_.size(); ++i) {
        NABRow& row = *nodes_[i];
        if (row.iNumber != number) continue;
        row.iAvailable = available;
        row.iSid = sid;
        row.iLastRefreshTime = now;
        model_->RowChanged(static_cast<int>(i));
    }
}

void NAddrBook::SetUserExists(bool exists, const std::optional<QString>& number) {
    // With a number, only the flag changes and no row is redrawn. Without one, every row's
    // presence is reset and each row is marked as an existing user.
    if (number) {
        for (const NABRowPtr& row : nodes_)
            if (row->iNumber == *number) row->iUserExists = exists;
        return;
    }
    for (size_t i = 0; i < nodes_.size(); ++i) {
        NABRow& row = *nodes_[i];
        row.iAvailable = false;
        row.iSid = -1;
        row.iLastRefreshTime = 0;
        row.iUserExists = true;
        model_->RowChanged(static_cast<int>(i));
    }
}

void NAddrBook::WindowOpened() {
    visible_ = true;
    // Forgets the column, so name counts as new and the window always opens sorted ascending by
    // name.
    sortColumn_ = -1;
    SortBy(kColumnName);
}

void NAddrBook::WindowClosed() {
    // Saves on close; a failure goes through ReportFailure.
    SaveAll();
    visible_ = false;
}

void NAddrBook::SortBy(int column) {
    ChooseSort(column, sortColumn_, sortDescending_);
    ReSort();
}

void NAddrBook::ReSort() {
    // Any column other than name sorts by number.
    const bool byName = sortColumn_ == kColumnName;
    const bool descending = sortDescending_;
    SortRows(*model_, nodes_, [&](const NABRowPtr& a, const NABRowPtr& b) {
        // Descending swaps the operands, so rows with equal keys keep their order.
        const NABRow& x = descending ? *b : *a;
        const NABRow& y = descending ? *a : *b;
        return byName ? QString::compare(x.iName, y.iName, Qt::CaseInsensitive) < 0
                      : QString::compare(x.iNumber, y.iNumber, Qt::CaseInsensitive) < 0;
    });
}

bool NAddrBook::EditCell(int index, int column, const QString& text) {
    if (index < 0 || index >= static_cast<int>(nodes_.size())) return false;
    // Holds the row itself, because ReSort may move it away from index before RefreshRequested is
    // emitted.
    NABRowPtr row = nodes_[index];
    if (column == kColumnName) {
        // Only the first line of the text is kept as the name.
        row->ExchangeName(text.section(QLatin1Char('\n'), 0, 0));
    } else if (column == kColumnNumber) {
        row->iNumber = text;
    } else {
        return false;
    }
    model_->RowChanged(index);
    ReSort();
    emit RefreshRequested(row);
    return true;
}

// Returns false when nothing changed. A change of name only skips RefreshRequested; a change of
// number or server emits it.
bool NAddrBook::WriteBackDrawer(int index, const QString& name, const QString& number,
                                const QString& server) {
    if (index < 0 || index >= static_cast<int>(nodes_.size())) return false;
    NABRowPtr row = nodes_[index];
    bool nameChanged = row->iName != name;
    if (nameChanged) row->ExchangeName(name);
    if (row->iNumber == number && row->iServer == server) {
        if (!nameChanged) return false;
        model_->RowChanged(index);
        ReSort();
        return true;
    }
    row->ExchangeNumber(number, server);
    model_->RowChanged(index);
    emit RefreshRequested(row);
    ReSort();
    return true;
}

void NAddrBook::InsertTop(NABRowPtr row) {
    // New rows always go to the top, so the caller can select row 0.
    model_->beginInsertRows({}, 0, 0);
    nodes_.insert(nodes_.begin(), std::move(row));
    model_->endInsertRows();
}

int NAddrBook::AddEmpty() {
    InsertTop(NABRow::InitAsEmpty());
    return 0;
}

void NAddrBook::AddUser(const QString& name, const QString& number, const QString& server) {
    emit ShowRequested();
    // Skips only an exact repeat: the same number already under the same name. "Ann", "1" added
    // twice keeps one row, but "Bea", "1" is added. ShowRequested is still emitted for a skipped
    // repeat.
    if (NameForNumber(number) == name) return;
    InsertTop(NABRow::Make(name, number, server));
    emit SelectRequested(0);
}

void NAddrBook::CallRow(int index) {
    if (index < 0 || index >= static_cast<int>(nodes_.size())) return;
    emit CallRequested(nodes_[index]->iNumber, nodes_[index]->iServer);
}

void NAddrBook::ChatRow(int index) {
    if (index < 0 || index >= static_cast<int>(nodes_.size())) return;
    emit ChatRequested(nodes_[index]->iNumber);
}

bool NAddrBook::ToolbarItemEnabled(int tag, bool rowSelected) {
    switch (tag) {
        case kTagAdd:
            return true;
        case kTagCall:
        case kTagDelete:
        case kTagEdit:
        case kTagChat:
            return rowSelected;
        default:
            return false;
    }
}

// Unlike the toolbar, the menu has no Call entry, so its tag gives false.
bool NAddrBook::MenuItemEnabled(int tag, bool rowSelected) {
    switch (tag) {
        case kTagAdd:
            return true;
        case kTagDelete:
        case kTagEdit:
        case kTagChat:
            return rowSelected;
        default:
            return false;
    }
}

}  // namespace telvaro::contacts
