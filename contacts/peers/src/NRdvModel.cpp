/*
 * Shows TLBonjour's node list as a flat, single-column Qt list model. Every read goes straight to
 * owner_.Nodes(), so the views stay consistent only because TLBonjour wraps each change in insert
 * or remove notifications and emits dataChanged when it replaces a row. The custom roles expose
 * the raw row fields, while the display text and the callable flag come from the spec parser.
 */
#include "telvaro/contacts/peers/NRdvModel.h"

#include "telvaro/contacts/peers/TLBonjour.h"
#include "telvaro/contacts/peers/peer_spec.h"

namespace telvaro::contacts::peers {

int NRdvModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(owner_.Nodes().size());
}

int NRdvModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 1;
}

QVariant NRdvModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // checkIndex has already confirmed the row is within the node list.
    const NRdvRow& row = owner_.Nodes()[index.row()];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return SpecCellText(row.iSpec);
        case SpecRole:
            return row.iSpec;
        case NameRole:
            return row.iName;
        case DomainRole:
            return row.iDomain;
        case AddressRole:
            return row.iIPAddr;
        case PortRole:
            return row.iPort;
        case CallableRole:
            // True only for a spec of at least three lines, with non-empty user and server lines
            // and no control characters.
            return ContactFromSpec(row.iSpec).has_value();
        default:
            return {};
    }
}

Qt::ItemFlags NRdvModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

}  // namespace telvaro::contacts::peers
