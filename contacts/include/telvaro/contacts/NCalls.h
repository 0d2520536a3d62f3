// The call history: three lists (dialled, answered, missed) of at most 25 entries each, newest
// first, kept in the "Calls" dictionary of the user defaults. NCalls holds the lists and the
// history window's logic that needs no display; the window (ui/contacts) shows Model(type) for the
// tab shown and connects the signals below. Main thread only.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace telvaro::settings {
class UserDefaults;
}

namespace telvaro::contacts {

class NAddrBook;
class NCallsModel;

// One call. Entries have identity: the main window keeps the pointer it added and later asks for
// that very entry's duration. Texts come from the network: show them as plain text.
struct NCRow {
    QString iName;        // from the address book; "" when the number is not there
    QString iNumber;      // "name (hard number)", or the hard number alone (SetNumber)
    QString iDate;        // the locale's medium date and time, made once
    QString iDuration;    // "" until set
    QString iHardNumber;  // as dialled or as it came in
    QString iServer;
    std::int64_t iStartTime = 0;  // seconds since 1970 when added to a list; 0 when loaded
    bool iDisplayed = true;       // false for a missed call not yet selected
    // When the call was added, on the monotonic clock; none for loaded entries.
    std::optional<std::chrono::steady_clock::time_point> iMonotonicStart;

    // An entry for a call now (`when` for tests); `name` may be null.
    static std::shared_ptr<NCRow> Make(const QString& name, const QString& hardNumber,
                                       const QString& server,
                                       const QDateTime& when = QDateTime::currentDateTime());
    // An entry from its stored dictionary; values that are not strings read as "".
    static std::shared_ptr<NCRow> FromPropertyValue(const QVariantMap& value);
    // The stored dictionary: "Name", "Date", "Duration", "HardNum", "Server".
    QVariantMap PropertyValue() const;

    void SetNumber();
    void SetDisplayed(bool displayed) { iDisplayed = displayed; }
    void SetDuration(const QString& duration) { iDuration = duration; }
    // Same number text, hard number and server; date and duration do not count.
    bool IsEqual(const NCRow& other) const;
};

using NCRowPtr = std::shared_ptr<NCRow>;

// The locale's medium date and time ("Dec 12, 2026 6:09:45 PM" in en_US).
QString MediumDateTime(const QDateTime& when, const QLocale& locale = QLocale());
// "m:ss min" below an hour, "h:mm:ss h" from an hour on.
QString DurationText(std::int64_t seconds);

class NCalls : public QObject {
    Q_OBJECT
  public:
    enum Type { kDialled = 0, kAnswered = 1, kMissed = 2 };
    static constexpr int kTypes = 3;
    static constexpr int kMaxEntries = 25;
    // Context-menu tags.
    enum Tag { kTagCallBack = 1, kTagRemove = 2, kTagAddToAddressBook = 3 };

    // Clocks, replaceable for tests.
    struct Clocks {
        std::function<std::chrono::steady_clock::time_point()> monotonic;
        std::function<std::int64_t()> wallSeconds;
    };

    // Loads the lists from `defaults` (the process's store when null).
    explicit NCalls(settings::UserDefaults* defaults = nullptr, QObject* parent = nullptr);
    ~NCalls() override;

    // Adds `entry` at the head of list `type` (the 26th drops the oldest). A missed call is
    // marked unseen. False for a type outside 0..2 or no entry.
    bool AddCall(const NCRowPtr& entry, int type);
    // Removes the first entry of list `type` equal to `entry` (IsEqual); nothing when none.
    void RemoveCall(const NCRow& entry, int type);
    // Fills in the duration of this very entry where it heads a list, on the monotonic clock;
    // 0 s leaves it unchanged.
    void SetDurationForCall(const NCRowPtr& entry);
    // True when no missed call is unseen.
    bool AllWereDisplayed() const;

    // Reads and writes the "Calls" dictionary; Save keeps its other keys and the file's. The
    // quit path calls Save, as does the window's close. False when the file could not be written.
    void Load();
    bool Save();

    // The list of `type` (empty for a type outside 0..2).
    const std::vector<NCRowPtr>& List(int type) const;
    // The model of list `type`, owned by this object; null outside 0..2.
    NCallsModel* Model(int type) const;

    // ---- window logic --------------------------------------------------------------------------
    // The main window asks for the history: -1 from its history button, 2 from the missed mark.
    void Show(int tab) { emit ShowRequested(tab); }
    // The tab a newly opened window shows for a Show(tab): tab itself, or for a tab outside 0..2
    // the saved one.
    int TabForShow(int tab) const;
    // The list shown ("CurrTab"): the window sets it from its tabs; a type outside 0..2 is refused.
    int CurrentType() const { return currentType_; }
    bool SetCurrentType(int type);
    // The user selected row `index` of the list shown: an unseen missed call becomes seen, and
    // when it was the last one ShowMissedSymbol(false) is emitted.
    void EntrySelected(int index);
    // Calls back the entry at `index` of the list shown.
    void DoubleClick(int index);
    // The context menu on row `index` of the list shown: call back, remove it and every entry
    // below it, or add it to the address book.
    void CtxMenu(int tag, int index);
    // The window closed: the lists are saved.
    void WindowClosed() { Save(); }

    // Where "add to address book" goes (not owned; may be null).
    void SetAddressBook(NAddrBook* book) { addressBook_ = book; }
    void SetClocks(Clocks clocks);

  signals:
    // The window is to open (or come to the front) for `tab`; see TabForShow.
    void ShowRequested(int tab);
    // The main window is to call `number` at `server` (CallAt).
    void CallRequested(const QString& number, const QString& server);
    // The main window's missed-call mark is to be shown or hidden.
    void ShowMissedSymbol(bool show);

  private:
    friend class NCallsModel;
    static bool ValidType(int type) { return type >= 0 && type < kTypes; }

    settings::UserDefaults& defaults_;
    std::array<std::vector<NCRowPtr>, kTypes> nodes_;
    std::array<std::unique_ptr<NCallsModel>, kTypes> models_;
    int currentType_ = 0;
    NAddrBook* addressBook_ = nullptr;
    Clocks clocks_;
};

}  // namespace telvaro::contacts
