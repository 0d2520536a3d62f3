#include "telvaro/contacts/NCallsModel.h"

namespace telvaro::contacts {

int NCallsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(calls_.nodes_[type_].size());
}

int NCallsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 3;
}

QVariant NCallsModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const NCRow& row = *calls_.nodes_[type_][index.row()];
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case 0:
                    return row.iNumber;
                case 1:
                    return row.iDate;
                case 2:
                    return row.iDuration;
                default:
                    return QStringLiteral("");
            }
        case DisplayedRole:
            return row.iDisplayed;
        case NameRole:
            return row.iName;
        case HardNumberRole:
            return row.iHardNumber;
        case ServerRole:
            return row.iServer;
        default:
            return {};
    }
}

Qt::ItemFlags NCallsModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

void NCallsModel::RowChanged(int row) {
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

}  // namespace telvaro::contacts
