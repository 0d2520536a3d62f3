/*
 * Runs a directory query page by page and keeps the results in a sortable table. Search creates a
 * Request, which wraps a connector and passes each reply to Reply unless it was cancelled. Reply
 * drops any reply whose request is no longer request_. Result rows (code 1) collect in pending_
 * and a last-page mark (code 2) sets lastPage_. The end (code 0) either rolls from_ back on
 * failure, or moves pending_ into nodes_ with row-insert notifications, resorts and reports Done.
 * NSearchModel reads nodes_ directly, and AddToAB passes chosen rows to the address book.
 */
#include "telvaro/contacts/search/NSearch.h"

#include <QPointer>

#include <algorithm>

#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/sort_rows.h"
#include "telvaro/platform/built_setting.h"
#include "telvaro/platform/log.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/web/NHttpConnector.h"
#include "telvaro/prefs/web_hosts.h"

namespace telvaro::contacts::search {

namespace {

// Plain digits, not all zeros: such numbers sort by value, however long.
bool PositiveInteger(const QString& s) {
    // An empty text is not a number, so it falls back to the text comparison.
    if (s.isEmpty()) return false;
    // Tracks whether any digit is non-zero: "007" passes, but "000" and "0" do not.
    bool nonZero = false;
    for (QChar c : s) {
        if (c < u'0' || c > u'9') return false;
        nonZero = nonZero || c != u'0';
    }
    return nonZero;
}

// When both texts are positive integers, leading zeros are stripped and the shorter digit string
// is the smaller, so any length compares without converting to int. For example, "99999999999" (11
// digits) sorts before "123456789012" (12), and "007" becomes "7", which sorts before "10".
// Anything else compares as case-insensitive text, so "+48" sorts before "10" because '+' comes
// before '1'.
int CompareNumbers(const QString& a, const QString& b) {
    if (PositiveInteger(a) && PositiveInteger(b)) {
        auto digits = [](const QString& s) {
            qsizetype i = 0;
            while (s[i] == u'0') ++i;
            return QStringView(s).mid(i);
        };
        const QStringView x = digits(a), y = digits(b);
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        // Equal lengths: comparing digit by digit gives the numeric order.
        return x.compare(y);
    }
    return QString::compare(a, b, Qt::CaseInsensitive);
}

// True for any character in the Unicode control category, such as a tab or \x01.
bool HasControl(const QString& s) {
    return std::any_of(s.begin(), s.end(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

QString Host(const char* variable, const char* built) {
    return QString::fromUtf8(platform::BuiltSetting(variable, built));
}

}  // namespace

std::optional<NSearchRow> NSearchRow::FromPayload(const QVariantList& data) {
    // A reply with fewer than seven fields yields no row; fields after the seventh are ignored.
    if (data.size() < 7) return std::nullopt;
    NSearchRow row;
    for (int i = 0; i < 6; ++i) row.iValues[i] = data[i].toString();
    // A provider field that is not a number reads as 0, which shows as "?" and has no SIP host.
    row.iProvider = data[6].toInt();
    return row;
}

QString ProviderName(int code) {
    switch (code) {
        case 1:
            return QStringLiteral("Qivo");
        case 2:
            return QStringLiteral("Kestrio");
        case 4:
            return QStringLiteral("Plenaro");
        default:
            return QStringLiteral("?");
    }
}

// Codes other than 1, 2 and 4 (3, for example) give an empty host, and the row is still added with
// it.
QString ProviderSipHost(int code) {
    switch (code) {
        case 1:
            // The registration server is Qivo's SIP host.
            return prefs::DefaultRegistrationHost();
        case 2:
            return prefs::OperatorRegistrarHost();
        case 4:
            return Host("TELVARO_PLENARO_SIP_HOST", TELVARO_PLENARO_SIP_HOST);
        default:
            return {};
    }
}

// The column order differs from the storage order: the e-mail column reads field 4 and the gender
// column reads field 2.
QString ColumnText(const NSearchRow& row, int column) {
    switch (column) {
        case kColumnName:
            return row.iValues[0];
        case kColumnNumber:
            return row.iValues[1];
        case kColumnEmail:
            return row.iValues[4];
        case kColumnCountry:
            return row.iValues[3];
        case kColumnGender:
            return row.iValues[2];
        case kColumnCity:
            return row.iValues[5];
        case kColumnProvider:
            return ProviderName(row.iProvider);
        default:
            return {};
    }
}

// Providers sort by code, not by shown name. An unknown column makes every pair compare equal, so
// sorting by it leaves the rows as they are.
bool SortsBefore(const NSearchRow& a, const NSearchRow& b, int column) {
    switch (column) {
        case kColumnNumber:
            return CompareNumbers(a.iValues[1], b.iValues[1]) < 0;
        case kColumnProvider:
            return a.iProvider < b.iProvider;
        case kColumnName:
        case kColumnEmail:
        case kColumnCountry:
        case kColumnGender:
        case kColumnCity:
            return QString::compare(ColumnText(a, column), ColumnText(b, column),
                                    Qt::CaseInsensitive) < 0;
        default:
            return false;
    }
}

// ---- one request ------------------------------------------------------------------------------

// A request and the connector that runs it. Replies name the request they belong to, so one that
// a new Find replaced, or that was cancelled, is never taken for the running one.
class NSearch::Request : public QObject, public NHttpRequester {
  public:
    // A child of the owner, so it is destroyed with the NSearch if it has not been deleted before.
    explicit Request(NSearch& owner) : QObject(&owner), owner_(owner) {}
    bool Start(const QVariantList& args) {
        // A null connector means the request could not be made; Start in NSearch handles that.
        connector_ = NHttpConnector::initWithArray(this, kReqDirectoryQuery, args);
        return connector_ != nullptr;
    }
    void Cancel() {
        if (connector_) connector_->Cancel();
        // Set even with no connector, so any reply delivered after this point is dropped in
        // PrefsResponseHandler.
        cancelled_ = true;
    }
    // A connector that is already gone counts as not failed.
    bool Failed() const { return connector_ && connector_->ExchangeFailed(); }
    void PrefsResponseHandler(int, int code, const QVariantList& data) override {
        if (!cancelled_) owner_.Reply(this, code, data);
    }

  private:
    NSearch& owner_;
    QPointer<NHttpConnector> connector_;
    bool cancelled_ = false;
};

// ---- the search -------------------------------------------------------------------------------

NSearch::NSearch(QObject* parent) : QObject(parent), model_(std::make_unique<NSearchModel>(*this)) {
    // sortColumn_ starts at -1, so the name column counts as a new column and sorts ascending.
    SortBy(kColumnName);
}

NSearch::~NSearch() {
    // Marks the running request cancelled before the children are torn down, so no reply reaches
    // this object while it is being destroyed.
    Cancel();
}

void NSearch::Cancel() {
    if (!request_) return;
    Request* request = request_;
    // Cleared first, so Running() is false and Reply rejects anything from the old request.
    request_ = nullptr;
    // Drops the partial page of the abandoned request, so none of its rows can later join nodes_.
    pending_.clear();
    request->Cancel();
    request->deleteLater();
}

void NSearch::Search(int tag, const Query& query) {
    // Find: abandons any running request, restarts at result 1, clears the table with a model
    // reset, then asks for the first page and turns Find More on.
    if (tag == kTagFind) {
        Cancel();
        query_ = query;
        from_ = 1;
        lastPage_ = false;
        model_->beginResetModel();
        nodes_.clear();
        model_->endResetModel();
        Start();
        SetFindMore(true);
    } else if (tag == kTagFindMore) {
        // Ignored while a page is loading or after the last page. Two quick presses therefore send
        // one request.
        if (request_ || !findMore_) return;
        // Pages start at 1, 51, 101 and so on.
        from_ += kPageSize;
        Start();
    }
}

void NSearch::Start() {
    // Tag 1 sends "M", tag 2 sends "F", and any other tag sends an empty text meaning any gender;
    // provider -1 sends an empty text.
    const QString sex = query_.sex == 1   ? QStringLiteral("M")
                        : query_.sex == 2 ? QStringLiteral("F")
                                          : QString();
    const QString provider = query_.provider == -1 ? QString() : QString::number(query_.provider);
    auto* request = new Request(*this);
    request_ = request;
    SetStatus(Status::Searching);
    if (!request->Start({query_.name, query_.number, sex, query_.country, query_.email,
                         QString::number(from_), query_.city, provider})) {
        log::Format(log::Level::Warning, log::Category::Web,
                    "Directory search: the request to %s could not be made",
                    qUtf8Printable(NHttpConnector::RegServer()));
        // The request was never sent: drop it, and undo the page step so the next Find More asks
        // for the same page (51 goes back to 1).
        request_ = nullptr;
        request->deleteLater();
        if (from_ > 1) from_ -= kPageSize;
        SetStatus(Status::Unreachable);
    }
}

void NSearch::Reply(Request* from, int code, const QVariantList& data) {
    // A reply from a replaced or cancelled request is ignored.
    if (from != request_) return;
    switch (code) {
        case 1:
            // One result per reply; a malformed one is skipped without ending the page.
            if (auto row = NSearchRow::FromPayload(data)) pending_.push_back(std::move(*row));
            break;
        case 2:
            // Only recorded here; Find More is turned off when the page ends.
            lastPage_ = true;
            break;
        case 0: {
            // Read before EndOfThread clears request_.
            const bool failed = from->Failed();
            EndOfThread();
            if (failed) {
                // The page was never read: Find More asks for it again.
                pending_.clear();
                if (from_ > 1) from_ -= kPageSize;
                SetStatus(Status::Unreachable);
                return;
            }
            if (!pending_.empty()) {
                // New rows are appended after the earlier pages, then ReSort moves them into the
                // current order.
                const int first = static_cast<int>(nodes_.size());
                model_->beginInsertRows({}, first, first + static_cast<int>(pending_.size()) - 1);
                for (NSearchRow& row : pending_) nodes_.push_back(std::move(row));
                model_->endInsertRows();
                pending_.clear();
            }
            ReSort();
            // Find More stays off until the next Find turns it on again.
            if (lastPage_) SetFindMore(false);
            SetStatus(Status::Done);
            break;
        }
        default:
            break;
    }
}

void NSearch::EndOfThread() {
    Request* request = request_;
    // Cleared at once, so Running() is false by the time the status signal is emitted.
    request_ = nullptr;
    // Called from inside the request's own handler: it goes once that has returned.
    if (request) request->deleteLater();
}

void NSearch::SetFindMore(bool enabled) {
    // Emits only on a real change, so the window sees each transition once.
    if (findMore_ == enabled) return;
    findMore_ = enabled;
    emit FindMoreEnabledChanged(enabled);
}

void NSearch::SetStatus(Status status) {
    // Same rule as SetFindMore: an unchanged status emits nothing.
    if (status_ == status) return;
    status_ = status;
    emit StatusChanged(status);
}

void NSearch::SortBy(int column) {
    ChooseSort(column, sortColumn_, sortDescending_);
    ReSort();
}

// Descending is done by swapping the comparator's operands, not by reversing the list. Rows with
// equal keys are therefore never flipped.
void NSearch::ReSort() {
    const int column = sortColumn_;
    const bool descending = sortDescending_;
    SortRows(*model_, nodes_, [&](const NSearchRow& a, const NSearchRow& b) {
        return descending ? SortsBefore(b, a, column) : SortsBefore(a, b, column);
    });
}

void NSearch::AddToAB(const QList<int>& rows) {
    // With no address book set, nothing is added.
    if (!addressBook_) return;
    QList<int> ordered = rows;
    // Sorted so that rows are added in table order whatever order the selection gave.
    std::sort(ordered.begin(), ordered.end());
    for (int i : ordered) {
        // Indexes outside the current table are skipped.
        if (i < 0 || i >= static_cast<int>(nodes_.size())) continue;
        const NSearchRow& row = nodes_[i];
        if (HasControl(row.iValues[0]) || HasControl(row.iValues[1])) {
            log::Format(log::Level::Warning, log::Category::Contacts,
                        "Directory search: a result with control characters in its name or "
                        "number is not added to the address book");
            continue;
        }
        addressBook_->AddUser(row.iValues[0], row.iValues[1], ProviderSipHost(row.iProvider));
    }
}

// ---- the model --------------------------------------------------------------------------------

int NSearchModel::rowCount(const QModelIndex& parent) const {
    // A flat table: no item has children.
    return parent.isValid() ? 0 : static_cast<int>(owner_.nodes_.size());
}

int NSearchModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant NSearchModel::data(const QModelIndex& index, int role) const {
    // checkIndex rejects an index outside the row and column counts before nodes_ is read.
    if (role != Qt::DisplayRole ||
        !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    return ColumnText(owner_.nodes_[index.row()], index.column());
}

QVariant NSearchModel::headerData(int section, Qt::Orientation orientation, int role) const {
    static const char* const kKeys[kColumnCount] = {
        "SrchColName",   "SrchColNumber", "SrchColEmail",   "SrchColCountry",
        "SrchColGender", "SrchColCity",   "SrchColProvider"};
    // Vertical headers, other roles and out-of-range sections fall back to the base class.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= kColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    return strings::Localized(kKeys[section]);
}

Qt::ItemFlags NSearchModel::flags(const QModelIndex& index) const {
    // The invalid root index has no flags; every cell can be selected but not edited.
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

}  // namespace telvaro::contacts::search
