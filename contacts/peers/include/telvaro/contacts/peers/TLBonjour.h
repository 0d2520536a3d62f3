// Peers on the local network. Every running copy publishes itself as a "_telvaro._tcp" service in
// "local" (through the Avahi daemon), carrying its peer spec; the peers window browses for such
// services and lists the other users found, to call them or add them to the address book.
//
// TLBonjour owns the published service, its placeholder socket, the peer list and the window's
// logic; the window (ui/contacts) shows Model() and connects the signals below. One Avahi client
// both publishes and browses, made on the first Register or Show. Without an Avahi daemon or a
// system bus this is logged once, nothing is published and Available() turns false. Main thread
// only: every Avahi callback arrives on the Qt event loop.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>
#include <vector>

struct AvahiClient;
struct AvahiEntryGroup;

namespace telvaro::contacts {
class NAddrBook;
}

namespace telvaro::contacts::peers {

class NAvahiPoll;
class NBonjour;
class NRdvModel;

// One peer found. Texts come from the network: show them as plain text.
struct NRdvRow {
    QString iName;    // service name
    QString iDomain;  // service domain
    QString iIPAddr;  // dotted IPv4 address
    QString iSpec;    // the peer spec, "" when it sent none or one that was refused
    int iPort = 0;

    // The same peer: equal address, name and domain.
    bool IsEqualToServer(const NRdvRow& other) const {
        return iIPAddr == other.iIPAddr && iName == other.iName && iDomain == other.iDomain;
    }
};

// The index of the first row of `rows` that is the same peer as `row`; -1 when none is.
int ContainsRdvObject(const std::vector<NRdvRow>& rows, const NRdvRow& row);

class TLBonjour : public QObject {
    Q_OBJECT
  public:
    // The port published when no placeholder socket can be made.
    static constexpr int kFallbackPort = 60000;

    explicit TLBonjour(QObject* parent = nullptr);
    ~TLBonjour() override;

    // ---- publishing ----------------------------------------------------------------------------
    // Publishes this copy (the program calls it once, 5 s after start-up): the placeholder
    // socket's port, the service name GetMyRdvName() (Avahi's alternative name after a
    // collision) and the peer text made from the user's full name, the registered servers and the
    // accounts ("Enabled", "Route", "UserId"); see MakePeerSpec. A second call does nothing.
    void Register(const QStringList& registeredServers, const QVariantList& accounts);
    // The service name for this computer (RdvNameFor of its host name).
    static QString GetMyRdvName();
    // A TCP socket over IPv4 (close-on-exec) bound to any address and port 0; it never listens.
    // The socket, with its port in `port`; -1 on failure, `port` untouched.
    static int CreateSocket(int* port);
    // The name and port this copy is published under; "" / 0 until Register.
    const QString& PublishedName() const { return publishedName_; }
    int PublishedPort() const { return publishedPort_; }
    // True while the service is registered (between publishing and a stop or a failure).
    bool ServiceStarted() const { return iDNSServiceStarted; }

    // False once the Avahi daemon or the system bus was found missing (or was lost): local
    // discovery is unavailable and the window says so.
    bool Available() const { return available_; }

    // ---- the peers window ----------------------------------------------------------------------
    // The Bonjour button: starts browsing, or stops it when a browse is running, then asks for
    // the window (ShowRequested).
    void Show();
    // The window closed: browsing and resolving stop; the rows stay.
    void WindowClosed();
    bool Searching() const;
    // The table over the peer list (owned by this object); column 0 is the name column.
    NRdvModel* Model() const { return model_.get(); }
    // Double-click on `row`: asks to call the peer's user id at its server (CallRequested);
    // nothing for no row or a peer that cannot be called (ContactFromSpec).
    void DoubleClick(int row);
    // The context menu's "add to address book" on the selected rows: each row that can be
    // called is added with name, user id and server, in the order given.
    void AddToAB(const QList<int>& rows);
    // Where AddToAB adds (not owned; may be null).
    void SetAddressBook(NAddrBook* book) { addressBook_ = book; }

    // ---- the peer list -------------------------------------------------------------------------
    const std::vector<NRdvRow>& Nodes() const { return iNodes; }
    // A resolved peer: replaces the same peer's row in place; a new one goes second to last.
    void AddFoundHost(const NRdvRow& peer);
    // A service gone: the first row of that name goes.
    void RemoveFoundHost(const QString& name);
    // The index of the first row named `name`; -1 when none is.
    int GetRowIndexNamed(const QString& name) const;

  signals:
    // The peers window is to open (or come to the front).
    void ShowRequested();
    // The main window is to call `user` at `server` (CallAt).
    void CallRequested(const QString& user, const QString& server);
    // Available() changed (to false: the window shows that local discovery is unavailable).
    void AvailabilityChanged(bool available);
    // Browsing started or stopped.
    void SearchingChanged(bool searching);

  private:
    friend class NBonjour;
    bool EnsureClient();
    void ClientStateChanged(AvahiClient* client, int state);
    void GroupStateChanged(AvahiEntryGroup* group, int state);
    void Publish();
    void ServiceError(int error) const;
    void DropClient(const char* why, int error);
    void SetAvailable(bool available);

    std::unique_ptr<NAvahiPoll> poll_;
    AvahiClient* client_ = nullptr;
    bool clientTried_ = false;
    bool available_ = true;

    AvahiEntryGroup* iDNSService = nullptr;
    bool iDNSServiceStarted = false;
    bool registerRequested_ = false;
    int iSocket = -1;
    QString publishedName_;
    int publishedPort_ = 0;
    QByteArray txt_;  // empty: published without TXT data

    std::vector<NRdvRow> iNodes;
    std::unique_ptr<NBonjour> iBonjour;
    std::unique_ptr<NRdvModel> model_;
    NAddrBook* addressBook_ = nullptr;
};

}  // namespace telvaro::contacts::peers
