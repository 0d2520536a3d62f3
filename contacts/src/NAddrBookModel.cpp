/*
 * Exposes the address book's rows as a flat, two-column Qt table whose rows are `book_.nodes_` in
 * their current order. Column `kColumnName` shows the name with the number and server, and the
 * other column shows the number. Edits in either column go to `book_.EditCell`, which decides what
 * changes and whether the edit succeeds. `RowChanged` lets the owner report a row that changed in
 * place, so views redraw both of its cells. Custom roles give views the raw fields, including
 * availability and server.
 */
#include "telvaro/contacts/NAddrBookModel.h"

#include "telvaro/platform/strings/strings.h"

namespace telvaro::contacts {

QString NAddrBookModel::NameCellText(const NABRow& row) {
    if (row.iServer.isEmpty()) return row.iName + QLatin1Char('\n') + row.iNumber;
    return row.iName + QLatin1Char('\n') + row.iNumber + QLatin1Char('@') + row.iServer;
}

int NAddrBookModel::rowCount(const QModelIndex& parent) const {
    // Only the invalid root has rows, so views never ask for nested children.
    return parent.isValid() ? 0 : static_cast<int>(book_.nodes_.size());
}

int NAddrBookModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant NAddrBookModel::data(const QModelIndex& index, int role) const {
    // Rejects indexes that are out of range, belong to another model or have a parent, before
    // `nodes_` is indexed by row.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const NABRow& row = *book_.nodes_[index.row()];
    switch (role) {
        case Qt::DisplayRole:
            // Any column other than `kColumnName` shows the bare number.
            return index.column() == NAddrBook::kColumnName ? NameCellText(row) : row.iNumber;
        case Qt::EditRole:
            // The in-place editor of column "1" edits the name only.
            return index.column() == NAddrBook::kColumnName ? row.iName : row.iNumber;
        // The tooltip is the same composite text in both columns.
        case Qt::ToolTipRole:
            return NameCellText(row);
        case AvailableRole:
            return row.iAvailable;
        case NameRole:
            return row.iName;
        case NumberRole:
            return row.iNumber;
        case ServerRole:
            return row.iServer;
        default:
            return {};
    }
}

bool NAddrBookModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // Only `EditRole` writes are accepted, so a `DisplayRole` `setData` returns false.
    if (role != Qt::EditRole ||
        !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    return book_.EditCell(index.row(), index.column(), value.toString());
}

Qt::ItemFlags NAddrBookModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Every valid cell is editable; what an edit changes is left to `EditCell`.
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable | Qt::ItemNeverHasChildren;
}

QVariant NAddrBookModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // Any section that is not `kColumnName` gets the number header.
    return strings::Localized(section == NAddrBook::kColumnName ? "ABColName" : "ABColNumber");
}

void NAddrBookModel::RowChanged(int row) {
    // Spans every column so both cells of the row redraw.
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

}  // namespace telvaro::contacts
