// The peers table over TLBonjour's list: one column, the name column, showing "name\nuser@server"
// (the address book's delegate draws the first line as the title) or the peer text as it stands.
// Texts come from the network: show them as plain text.
#pragma once

#include <QAbstractTableModel>

namespace telvaro::contacts::peers {

class TLBonjour;

class NRdvModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Role {
        SpecRole = Qt::UserRole + 1,  // QString: the peer spec
        NameRole,                     // QString: the service name
        DomainRole,
        AddressRole,   // QString: dotted IPv4 address
        PortRole,      // int
        CallableRole,  // bool: double-click calls, "add to address book" adds
    };

    explicit NRdvModel(TLBonjour& owner) : owner_(owner) {}

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    friend class TLBonjour;
    TLBonjour& owner_;
};

}  // namespace telvaro::contacts::peers
