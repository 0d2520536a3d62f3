// The directory search: a query to the provider's user directory (the registration server,
// request type 10), the results a page of 50 at a time, a sortable table over them, and adding
// results to the address book. The window (ui/contacts) gives the query, shows Model() and
// follows the signals. Main thread only.
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "telvaro/contacts/sort_rows.h"

namespace telvaro::contacts {
class NAddrBook;
}

namespace telvaro::contacts::search {

// One result: the name, the number, gender, country, e-mail and city as the directory sent them,
// and the provider code (1 Qivo, 2 Kestrio, 4 Plenaro). Texts come from the network: show them
// as plain text.
struct NSearchRow {
    std::array<QString, 6> iValues;
    int iProvider = 0;

    // A reply's result row: six texts and a number; nullopt for anything else.
    static std::optional<NSearchRow> FromPayload(const QVariantList& data);
};

// Table columns "1" to "7".
enum Column {
    kColumnName = 0,
    kColumnNumber,
    kColumnEmail,
    kColumnCountry,
    kColumnGender,
    kColumnCity,
    kColumnProvider,
    kColumnCount
};

// What a column shows for `row`.
QString ColumnText(const NSearchRow& row, int column);
// True when `a` sorts before `b` by `column`, ascending.
bool SortsBefore(const NSearchRow& a, const NSearchRow& b, int column);
// The provider's name for the table ("?" for an unknown code).
QString ProviderName(int code);
// The SIP server a result of provider `code` is added with; empty when there is none.
QString ProviderSipHost(int code);

class NSearchModel;

// The query as the window shows it. sex and provider are the selected items' tags: sex 1 "M",
// 2 "F", other any; provider -1 any, else the provider code. country "" is any country.
struct SearchQuery {
    QString name, number, email, city, country;
    int sex = 0;
    int provider = -1;
};

class NSearch : public QObject {
    Q_OBJECT
  public:
    // The buttons: Find starts a new query, Find More asks for the next page.
    enum Tag { kTagFind = 1, kTagFindMore = 2 };
    static constexpr int kPageSize = 50;

    using Query = SearchQuery;

    // What the window says under the form.
    enum class Status { Idle, Searching, Done, Unreachable };

    explicit NSearch(QObject* parent = nullptr);
    ~NSearch() override;

    // Find (kTagFind, with the window's query) or Find More (kTagFindMore; `query` unused).
    void Search(int tag, const Query& query = {});
    // Stops the running request (the window closes); no reply is taken after this.
    void Cancel();

    bool Running() const { return request_ != nullptr; }
    bool FindMoreEnabled() const { return findMore_; }
    Status CurrentStatus() const { return status_; }
    // The first result asked for last (1, 51, 101...).
    int From() const { return from_; }

    // ---- the table -----------------------------------------------------------------------------
    const std::vector<NSearchRow>& Nodes() const { return nodes_; }
    NSearchModel* Model() const { return model_.get(); }
    // A click on a column header: another column sorts ascending, the same column reverses.
    void SortBy(int column);
    // Sorts by the current column and direction; selections stay on their rows.
    void ReSort();
    int SortColumn() const { return sortColumn_; }
    bool SortDescending() const { return sortDescending_; }

    // The context menu: every row given, in row order, goes to the address book with its name,
    // number and its provider's SIP host; a row whose name or number holds a control character
    // is left out.
    void AddToAB(const QList<int>& rows);
    void SetAddressBook(NAddrBook* book) { addressBook_ = book; }

  signals:
    void FindMoreEnabledChanged(bool enabled);
    void StatusChanged(telvaro::contacts::search::NSearch::Status status);

  private:
    class Request;
    friend class Request;
    friend class NSearchModel;
    void Start();
    void Reply(Request* from, int code, const QVariantList& data);
    void EndOfThread();
    void SetFindMore(bool enabled);
    void SetStatus(Status status);

    Query query_;
    int from_ = 1;
    bool findMore_ = false;
    bool lastPage_ = false;
    Status status_ = Status::Idle;
    Request* request_ = nullptr;       // the running request (a child), null when none
    std::vector<NSearchRow> pending_;  // results of the running request, shown at its end
    std::vector<NSearchRow> nodes_;
    std::unique_ptr<NSearchModel> model_;
    int sortColumn_ = -1;
    bool sortDescending_ = false;
    NAddrBook* addressBook_ = nullptr;
};

class NSearchModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit NSearchModel(NSearch& owner) : owner_(owner) {}
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    friend class NSearch;
    template <typename Model, typename Row, typename Less>
    friend void telvaro::contacts::SortRows(Model& model, std::vector<Row>& rows, Less less);
    NSearch& owner_;
};

}  // namespace telvaro::contacts::search
