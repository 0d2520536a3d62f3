// One call-history list as a table: column "1" the number text (drawn with the "user" icon),
// "2" the date, "3" the duration. Unseen entries (DisplayedRole false) are drawn in red.
#pragma once

#include <QAbstractTableModel>

#include "telvaro/contacts/NCalls.h"

namespace telvaro::contacts {

class NCallsModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Role {
        DisplayedRole = Qt::UserRole + 1,  // bool: false = unseen missed call
        NameRole,                          // QString
        HardNumberRole,
        ServerRole,
    };

    NCallsModel(NCalls& calls, int type) : calls_(calls), type_(type) {}

    int Type() const { return type_; }
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  private:
    friend class NCalls;
    void RowChanged(int row);

    NCalls& calls_;
    int type_;
};

}  // namespace telvaro::contacts
