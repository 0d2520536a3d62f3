// The address book: the user's contacts (name, SIP number, SIP server) in an SQLite 3 file at
// $XDG_DATA_HOME/Dravik/AddrBook, held in memory as a list of rows while the program runs.
//
// NAddrBook owns the list and the database, answers the main window's look-ups and presence
// calls, and holds the window's logic that needs no display: sorting, in-place edits, the drawer's
// write-back, adding and deleting contacts, toolbar enablement. The window (ui/contacts) shows
// Model() and connects the signals below. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace telvaro::contacts {

class NSQLiteDB;
class NAddrBookModel;

// One contact. The presence fields are never stored; they start as NO / 0 / -1 / YES at every
// load.
struct NABRow {
    std::int64_t iId = 0;  // the table's ID; 0 until the row is stored
    QString iName;
    QString iNumber;
    QString iServer;
    bool iAvailable = false;            // last reported online
    std::int64_t iLastRefreshTime = 0;  // seconds since 1970 of the last presence change; 0 never
    int iSid = -1;                      // presence subscription id; -1 none
    bool iUserExists = true;            // false once a subscription to the number failed

    static std::shared_ptr<NABRow> InitAsEmpty() { return std::make_shared<NABRow>(); }
    static std::shared_ptr<NABRow> Make(QString name, QString number, QString server);
    void ExchangeName(const QString& name) { iName = name; }
    void ExchangeNumber(const QString& number, const QString& server) {
        iNumber = number;
        iServer = server;
    }
};

using NABRowPtr = std::shared_ptr<NABRow>;

class NAddrBook : public QObject {
    Q_OBJECT
  public:
    // The string-table key of the message telling the user, once, that contacts cannot be kept.
    static constexpr const char* kStoreFailedKey = "ABStoreFailed";

    // Toolbar item and context-menu tags.
    enum Tag { kTagCall = 0, kTagAdd = 1, kTagDelete = 2, kTagEdit = 3, kTagChat = 4 };
    // Table columns: "1" (name over number@server) and "2" (number).
    enum Column { kColumnName = 0, kColumnNumber = 1 };

    // Opens the file at $XDG_DATA_HOME/Dravik/AddrBook (folder 0700, file 0600), creates the
    // table when the file has none and loads the rows. Without a usable file the book starts
    // empty; saves then fail and are reported.
    explicit NAddrBook(QObject* parent = nullptr);
    // The same for a database file given by path.
    explicit NAddrBook(const std::filesystem::path& file, QObject* parent = nullptr);
    ~NAddrBook() override;

    // ---- store ---------------------------------------------------------------------------------
    // Loads the rows from the file, replacing the list.
    void ReadFromDB();
    // Stores one row: an update for a stored row, an insert (after which the row takes its new
    // id) for a new one. The row id, 0 on an SQL failure, -1 without a database. Failures are
    // logged with the path and SQLite's message and reported once through StoreFailed.
    std::int64_t SaveRecord(NABRow& row);
    // Stores every row of the list in one transaction. The quit path calls this, as does the
    // window's close. False (nothing written, new rows keep id 0) when any statement failed.
    bool SaveAll();
    // Removes the row at `index` from presence, file and list; nothing for an index out of range.
    void DeleteUser(int index);
    // True when the database file is open.
    bool HasDatabase() const;
    // The database file's path (empty when there is no folder for it).
    std::filesystem::path DBPath() const;
    // The last store failure, empty when none ("<path>: <SQLite message>").
    const QString& LastFailure() const { return lastFailure_; }

    // ---- look-ups of the main window -----------------------------------------------------------
    // The name of the first row, in list order, whose number equals `number` exactly; nullopt
    // when none has it (the name itself may be empty).
    std::optional<QString> NameForNumber(const QString& number) const;
    // Appends every row's number, in list order; nothing for a null list.
    void GetNumbers(QStringList* numbers) const;
    // The list itself, in display order. Row fields may be changed through it (iSid,
    // iLastRefreshTime); rows are added and removed only through this class.
    const std::vector<NABRowPtr>& Nodes() const { return nodes_; }

    // ---- presence ------------------------------------------------------------------------------
    // Every row of `number`: availability, subscription id and refresh time (now) are set.
    void SetAvailability(bool available, const QString& number, int sid);
    // With a number: iUserExists of every row of that number. Without (nullopt): every row
    // becomes not available, without subscription, never refreshed, existing.
    void SetUserExists(bool exists, const std::optional<QString>& number);
    // True from Show until the window closes; the main window renews presence only then.
    bool Visible() const { return visible_; }

    // ---- window logic --------------------------------------------------------------------------
    // The table model over the list (owned by this object).
    NAddrBookModel* Model() const { return model_.get(); }
    // The window calls these when it opens and when it closes. Opening sorts by name ascending;
    // closing saves every row (write the drawer back first).
    void WindowOpened();
    void WindowClosed();
    // A click on a column header: another column sorts ascending, the same column reverses.
    void SortBy(int column);
    // Sorts the list by the current column and direction; the model keeps selections and
    // persistent indexes on their rows.
    void ReSort();
    int SortColumn() const { return sortColumn_; }  // -1 = none
    bool SortDescending() const { return sortDescending_; }

    // A committed in-place edit: column "1" sets the name (text before the first newline),
    // column "2" the number; then the list is re-sorted and the row's presence renewed. The
    // model's setData calls this. False for a bad index or column.
    bool EditCell(int index, int column, const QString& text);
    // The drawer's write-back when the user leaves a row (and when the window closes): the name
    // is replaced when it differs; when number or server differ both are replaced and the row's
    // presence renewed; the list is re-sorted when anything changed. True when anything changed.
    bool WriteBackDrawer(int index, const QString& name, const QString& number,
                         const QString& server);
    // A new empty contact at the top of the list (toolbar "Add"); its index (0).
    int AddEmpty();
    // A contact found elsewhere (history, directory, peers): asks for the window, and unless the
    // number is stored under that very name, inserts a row at the top and asks to select it.
    void AddUser(const QString& name, const QString& number, const QString& server);
    // Call and chat with the row at `index` (double-click, toolbar); nothing out of range.
    void CallRow(int index);
    void ChatRow(int index);
    // Whether the toolbar item / context-menu item with `tag` is enabled.
    static bool ToolbarItemEnabled(int tag, bool rowSelected);
    static bool MenuItemEnabled(int tag, bool rowSelected);

  signals:
    // The window is to open (or come to the front).
    void ShowRequested();
    // The window is to select the row at `index`.
    void SelectRequested(int index);
    // The main window is to call `number` at `server` (CallAt).
    void CallRequested(const QString& number, const QString& server);
    // The chat window for `number` is to open.
    void ChatRequested(const QString& number);
    // The main window is to renew the row's presence subscription (ManualRefresh).
    void RefreshRequested(const NABRowPtr& row);
    // The presence subscription `sid` of a deleted row is to end (presence_unsubscribe).
    void UnsubscribeRequested(int sid);
    // Contacts could not be stored; emitted once per run, for the user to be told.
    void StoreFailed(const QString& detail);

  private:
    friend class NAddrBookModel;
    void Open();
    void ReportFailure(const QString& what);
    std::int64_t SaveRecordQuiet(NABRow& row);
    void InsertTop(NABRowPtr row);

    std::unique_ptr<NSQLiteDB> db_;
    std::vector<NABRowPtr> nodes_;
    std::unique_ptr<NAddrBookModel> model_;
    int sortColumn_ = -1;
    bool sortDescending_ = false;
    bool visible_ = false;
    bool told_ = false;
    QString lastFailure_;
};

}  // namespace telvaro::contacts
