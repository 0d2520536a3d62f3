/*
 * Presents the NCalls list selected by `type_` as a read-only, three-column table of number, date
 * and duration. It reads `calls_.nodes_` live, so NCalls must bracket every list change with this
 * model's begin/end calls or with `RowChanged`. Custom roles give views the seen flag, name, hard
 * number and server.
 */
#include "telvaro/contacts/NCallsModel.h"

#include "telvaro/platform/strings/strings.h"

namespace telvaro::contacts {

int NCallsModel::rowCount(const QModelIndex& parent) const {
    // `type_` indexes `nodes_` directly; NCalls creates one model for each valid type.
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
                    // Shows `iNumber`, which is "name (number)" when a name is known.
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
    // Unlike the address book model, cells carry no editable flag.
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

QVariant NCallsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const char* const keys[] = {"CallsColNumber", "CallsColDate", "CallsColDuration"};
    // Any section outside 0 to 2 gets an empty string.
    return section >= 0 && section < 3 ? strings::Localized(keys[section]) : QString();
}

void NCallsModel::RowChanged(int row) {
    // Spans all three columns so the whole row redraws.
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

}  // namespace telvaro::contacts
