/*
 * Keeps three call lists (dialled, answered and missed), each newest first and each shown by its
 * own `NCallsModel`. Each model reads `nodes_` directly, so every list change here is wrapped in
 * that model's begin/end notifications or `RowChanged`. The lists and the current tab are loaded
 * from the user defaults under "Calls" at construction, and `Save` writes them back while keeping
 * other keys of that map. `AddCall` stamps a row with wall and monotonic start times, and
 * `SetDurationForCall` later turns the elapsed monotonic time into text while the row is still the
 * newest. Clicks and context-menu commands act on the list of `currentType_` and are passed on as
 * signals or to the address book.
 */
#include "telvaro/contacts/NCalls.h"

#include <QRegularExpression>
#include <QVariantList>
#include <QtDebug>

#include <cmath>
#include <ctime>

#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/NCallsModel.h"
#include "telvaro/platform/settings/user_defaults.h"

namespace telvaro::contacts {

namespace {

const QString kCalls = QStringLiteral("Calls");
const QString kCurrTab = QStringLiteral("CurrTab");
// List keys by type.
const QString kListKeys[NCalls::kTypes] = {QStringLiteral("Dialled"), QStringLiteral("Answered"),
                                           QStringLiteral("Missed")};

// A missing or non-string value becomes an empty, non-null string, so loaded rows never hold null
// text.
QString StringOf(const QVariantMap& map, const QString& key) {
    const QVariant v = map.value(key);
    return v.typeId() == QMetaType::QString ? v.toString() : QStringLiteral("");
}

// A stored "CurrTab": a number from 0 to 2, anything else 0.
int TabOf(const QVariant& v) {
    // Only numeric types count, so a stored string such as "1" gives 0. Fractions truncate (1.7
    // gives 1), while NaN, negatives and values of `kTypes` or more give 0.
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Double: {
            double d = v.toDouble();
            if (std::isfinite(d) && d >= 0 && d < NCalls::kTypes) return static_cast<int>(d);
            return 0;
        }
        default:
            return 0;
    }
}

}  // namespace

// ---- NCRow -------------------------------------------------------------------------------------

QString MediumDateTime(const QDateTime& when, const QLocale& locale) {
    // Qt has long and short formats only: the long one with abbreviated month, no week day and no
    // time zone is the medium one.
    QString date = locale.dateFormat(QLocale::LongFormat);
    // Swaps the full month name pattern for the abbreviated one.
    date.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    // Drops the weekday name together with a following comma or period and spaces.
    date.remove(QRegularExpression(QStringLiteral("dddd[,.]?\\s*")));
    QString time = locale.timeFormat(QLocale::LongFormat);
    // Drops the time-zone token, any brackets around it and the spaces before it.
    time.remove(QRegularExpression(QStringLiteral("\\s*\\(?t+\\)?")));
    return locale.toString(when, date.trimmed() + QLatin1Char(' ') + time.trimmed());
}

// Splits the seconds into hours, minutes and seconds: 3725 gives "1:02:05 h" and 125 gives "2:05
// min". Under an hour, the hours are omitted and the minutes are not zero-padded.
QString DurationText(std::int64_t seconds) {
    long long hours = seconds / 3600;
    long long rest = seconds - hours * 3600;
    long long minutes = rest / 60;
    long long secs = rest % 60;
    if (seconds >= 3600) return QString::asprintf("%lld:%02lld:%02lld h", hours, minutes, secs);
    return QString::asprintf("%lld:%02lld min", minutes, secs);
}

NCRowPtr NCRow::Make(const QString& name, const QString& hardNumber, const QString& server,
                     const QDateTime& when) {
    auto row = std::make_shared<NCRow>();
    // A null name becomes empty, so `SetNumber` and `PropertyValue` treat it as having no name.
    row->iName = name.isNull() ? QStringLiteral("") : name;
    row->iHardNumber = hardNumber;
    row->iServer = server;
    row->iDate = MediumDateTime(when);
    // Must run after the name and hard number are set, because `iNumber` is derived from them.
    row->SetNumber();
    return row;
}

NCRowPtr NCRow::FromPropertyValue(const QVariantMap& value) {
    auto row = std::make_shared<NCRow>();
    // Each of the five fields falls back to empty. `iNumber` is rebuilt rather than stored, and
    // this path sets no start times.
    row->iName = StringOf(value, QStringLiteral("Name"));
    row->iDate = StringOf(value, QStringLiteral("Date"));
    row->iDuration = StringOf(value, QStringLiteral("Duration"));
    row->iHardNumber = StringOf(value, QStringLiteral("HardNum"));
    row->iServer = StringOf(value, QStringLiteral("Server"));
    row->SetNumber();
    return row;
}

QVariantMap NCRow::PropertyValue() const {
    // Null strings are stored as empty strings; the displayed flag and start times are not part of
    // the map.
    auto text = [](const QString& s) { return s.isNull() ? QStringLiteral("") : s; };
    return {{QStringLiteral("Name"), text(iName)},
            {QStringLiteral("Date"), text(iDate)},
            {QStringLiteral("Duration"), text(iDuration)},
            {QStringLiteral("HardNum"), text(iHardNumber)},
            {QStringLiteral("Server"), text(iServer)}};
}

void NCRow::SetNumber() {
    // For example, Anna with 100 gives "Anna (100)", and an empty name gives "100".
    iNumber = iName.isEmpty() ? iHardNumber : QStringLiteral("%1 (%2)").arg(iName, iHardNumber);
}

bool NCRow::IsEqual(const NCRow& other) const {
    // Dates, durations and flags are ignored, so two calls from the same contact compare equal.
    return iNumber == other.iNumber && iHardNumber == other.iHardNumber && iServer == other.iServer;
}

// ---- NCalls ------------------------------------------------------------------------------------

NCalls::NCalls(settings::UserDefaults* defaults, QObject* parent)
    : QObject(parent), defaults_(defaults ? *defaults : settings::UserDefaults::Standard()) {
    // The models must exist before `Load`, which resets each one around its list swap.
    for (int t = 0; t < kTypes; ++t) models_[t] = std::make_unique<NCallsModel>(*this, t);
    clocks_.monotonic = [] { return std::chrono::steady_clock::now(); };
    clocks_.wallSeconds = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    Load();
}

NCalls::~NCalls() = default;

void NCalls::SetClocks(Clocks clocks) {
    // Only the clocks that are given are replaced; an empty function keeps the current clock.
    if (clocks.monotonic) clocks_.monotonic = std::move(clocks.monotonic);
    if (clocks.wallSeconds) clocks_.wallSeconds = std::move(clocks.wallSeconds);
}

const std::vector<NCRowPtr>& NCalls::List(int type) const {
    // An invalid type gets a shared empty list instead of an out-of-range access.
    static const std::vector<NCRowPtr> none;
    return ValidType(type) ? nodes_[type] : none;
}

NCallsModel* NCalls::Model(int type) const {
    return ValidType(type) ? models_[type].get() : nullptr;
}

bool NCalls::AddCall(const NCRowPtr& entry, int type) {
    if (!ValidType(type) || !entry) return false;
    entry->iStartTime = clocks_.wallSeconds();
    entry->iMonotonicStart = clocks_.monotonic();
    // Missed calls start unseen; `EntrySelected` and `AllWereDisplayed` later read that flag.
    if (type == kMissed) entry->SetDisplayed(false);
    if (entry->iName.isNull()) entry->iName = QStringLiteral("");
    std::vector<NCRowPtr>& list = nodes_[type];
    NCallsModel& model = *models_[type];
    // New rows go in at row 0, keeping each list newest first.
    model.beginInsertRows({}, 0, 0);
    list.insert(list.begin(), entry);
    model.endInsertRows();
    // Rows from index `kMaxEntries` to the end, which are the oldest, are dropped with their own
    // remove notification.
    if (list.size() > kMaxEntries) {
        int from = kMaxEntries;
        model.beginRemoveRows({}, from, static_cast<int>(list.size()) - 1);
        list.resize(kMaxEntries);
        model.endRemoveRows();
    }
    return true;
}

void NCalls::RemoveCall(const NCRow& entry, int type) {
    if (!ValidType(type)) return;
    std::vector<NCRowPtr>& list = nodes_[type];
    for (size_t i = 0; i < list.size(); ++i) {
        // Only the first matching row is removed; later equal rows stay.
        if (!list[i]->IsEqual(entry)) continue;
        models_[type]->beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        models_[type]->endRemoveRows();
        return;
    }
}

void NCalls::SetDurationForCall(const NCRowPtr& entry) {
    // Rows without a monotonic start time are skipped.
    if (!entry || !entry->iMonotonicStart) return;
    for (int t = 0; t < kTypes; ++t) {
        // Only a row still at the front of a list is timed, and every list is checked for it.
        if (nodes_[t].empty() || nodes_[t].front() != entry) continue;
        auto elapsed = clocks_.monotonic() - *entry->iMonotonicStart;
        std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        // Truncation to whole seconds means a call under one second (0.9 s gives 0) leaves the
        // duration unchanged.
        if (seconds <= 0) continue;
        entry->SetDuration(DurationText(seconds));
        models_[t]->RowChanged(0);
    }
}

bool NCalls::AllWereDisplayed() const {
    for (const NCRowPtr& row : nodes_[kMissed])
        if (!row->iDisplayed) return false;
    return true;
}

void NCalls::Load() {
    // A stored value that is not a map is treated as no history.
    const QVariant stored = defaults_.Value(kCalls);
    const QVariantMap calls =
        stored.typeId() == QMetaType::QVariantMap ? stored.toMap() : QVariantMap();
    for (int t = 0; t < kTypes; ++t) {
        std::vector<NCRowPtr> list;
        const QVariant v = calls.value(kListKeys[t]);
        if (v.typeId() == QMetaType::QVariantList) {
            for (const QVariant& e : v.toList()) {
                if (e.typeId() != QMetaType::QVariantMap) continue;
                list.push_back(NCRow::FromPropertyValue(e.toMap()));
                // Stops at `kMaxEntries` rows per list; entries that are not maps are skipped
                // without being counted.
                if (list.size() == kMaxEntries) break;
            }
        }
        // A full reset, because the whole list is replaced at once.
        models_[t]->beginResetModel();
        nodes_[t] = std::move(list);
        models_[t]->endResetModel();
    }
    currentType_ = TabOf(calls.value(kCurrTab));
}

bool NCalls::Save() {
    const QVariant stored = defaults_.Value(kCalls);
    // Starts from the stored map so that keys other than the three lists and "CurrTab" survive the
    // write.
    QVariantMap calls = stored.typeId() == QMetaType::QVariantMap ? stored.toMap() : QVariantMap();
    for (int t = 0; t < kTypes; ++t) {
        QVariantList list;
        for (const NCRowPtr& row : nodes_[t]) list.append(row->PropertyValue());
        calls.insert(kListKeys[t], list);
    }
    calls.insert(kCurrTab, currentType_);
    defaults_.SetValue(kCalls, calls);
    // Returns the result of `Synchronize`.
    return defaults_.Synchronize();
}

int NCalls::TabForShow(int tab) const {
    // An invalid tab, such as -1, falls back to the remembered `currentType_`.
    return ValidType(tab) ? tab : currentType_;
}

bool NCalls::SetCurrentType(int type) {
    // The new tab is only kept in memory until `Save` runs.
    if (!ValidType(type)) return false;
    currentType_ = type;
    return true;
}

void NCalls::EntrySelected(int index) {
    // Marking only happens while the missed tab is current, so `index` refers to the missed list.
    if (currentType_ != kMissed) return;
    std::vector<NCRowPtr>& list = nodes_[kMissed];
    // An already-seen row returns early, with no redraw and no signal.
    if (index < 0 || index >= static_cast<int>(list.size()) || list[index]->iDisplayed) return;
    list[index]->SetDisplayed(true);
    models_[kMissed]->RowChanged(index);
    // `ShowMissedSymbol(false)` fires only once the last unseen missed call has been seen.
    if (AllWereDisplayed()) emit ShowMissedSymbol(false);
}

void NCalls::DoubleClick(int index) {
    // `currentType_` is always a valid type, since `TabOf` and `SetCurrentType` store only 0 to
    // `kTypes`-1.
    const std::vector<NCRowPtr>& list = nodes_[currentType_];
    if (index < 0 || index >= static_cast<int>(list.size())) return;
    emit CallRequested(list[index]->iHardNumber, list[index]->iServer);
}

void NCalls::CtxMenu(int tag, int index) {
    std::vector<NCRowPtr>& list = nodes_[currentType_];
    if (index < 0 || index >= static_cast<int>(list.size())) return;
    switch (tag) {
        case kTagCallBack:
            // Calling back goes through `DoubleClick`, so it emits the same `CallRequested`.
            DoubleClick(index);
            break;
        case kTagRemove: {
            NCallsModel& model = *models_[currentType_];
            model.beginRemoveRows({}, index, static_cast<int>(list.size()) - 1);
            list.resize(static_cast<size_t>(index));
            model.endRemoveRows();
            break;
        }
        case kTagAddToAddressBook:
            // Without an address book, this command does nothing.
            if (addressBook_)
                addressBook_->AddUser(list[index]->iName, list[index]->iHardNumber,
                                      list[index]->iServer);
            break;
        default:
            break;
    }
}

}  // namespace telvaro::contacts
