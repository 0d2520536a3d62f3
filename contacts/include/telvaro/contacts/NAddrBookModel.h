// The address-book table over NAddrBook's list: column "1" shows "name\nnumber@server" (the
// delegate draws the first line as the title), column "2" the number. Texts come from peers and
// servers: show them as plain text.
#pragma once

#include <QAbstractTableModel>

#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/sort_rows.h"

namespace telvaro::contacts {

class NAddrBookModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Role {
        AvailableRole = Qt::UserRole + 1,  // bool: "user" icon when true, "user_gray" else
        NameRole,                          // QString
        NumberRole,
        ServerRole,
    };

    explicit NAddrBookModel(NAddrBook& book) : book_(book) {}

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Editing column "1" sets the name, column "2" the number (NAddrBook::EditCell).
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // The text column "1" shows for a row.
    static QString NameCellText(const NABRow& row);

  private:
    friend class NAddrBook;
    template <typename Model, typename Row, typename Less>
    friend void SortRows(Model& model, std::vector<Row>& rows, Less less);
    void RowChanged(int row);

    NAddrBook& book_;
};

}  // namespace telvaro::contacts
