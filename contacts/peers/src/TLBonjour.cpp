/*
 * Owns the Avahi client for local peers. It browses for other peers through NBonjour, publishes
 * this computer's own service with a TXT record describing the user, and keeps the iNodes list
 * that NRdvModel shows. EnsureClient creates the client lazily and at most once, from Register or
 * Show. The client's state callback publishes once the daemon runs and drops the entry group while
 * the host name is being re-established. On failure it tears everything down in a queued call.
 * Publish and GroupStateChanged cooperate to rename the service on name collisions, and
 * AddFoundHost and RemoveFoundHost edit iNodes with the model's notifications.
 */
#include "telvaro/contacts/peers/TLBonjour.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>

#include "NAvahiPoll.h"
#include "NBonjour.h"
#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/peers/NRdvModel.h"
#include "telvaro/contacts/peers/peer_spec.h"
#include "telvaro/platform/log.h"
#include "telvaro/platform/user_info.h"

namespace telvaro::contacts::peers {

// Returns the index of the first row IsEqualToServer matches, or -1 when none does.
int ContainsRdvObject(const std::vector<NRdvRow>& rows, const NRdvRow& row) {
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].IsEqualToServer(row)) return static_cast<int>(i);
    return -1;
}

TLBonjour::TLBonjour(QObject* parent)
    : QObject(parent),
      iBonjour(std::make_unique<NBonjour>(*this)),
      model_(std::make_unique<NRdvModel>(*this)) {}

TLBonjour::~TLBonjour() {
    // Browsing and resolvers are stopped before the entry group and the client they belong to are
    // freed; the socket is closed last.
    iBonjour->Stop();
    if (iDNSService) avahi_entry_group_free(iDNSService);
    if (client_) avahi_client_free(client_);
    if (iSocket >= 0) ::close(iSocket);
}

// ---- the Avahi client ---------------------------------------------------------------------------

bool TLBonjour::EnsureClient() {
    if (client_) return true;
    // A failed attempt is final: clientTried_ stays true, so later calls return false without
    // trying the daemon again.
    if (clientTried_) return false;
    clientTried_ = true;
    // The poll must exist before avahi_client_new, which receives its table.
    poll_ = std::make_unique<NAvahiPoll>();
    int error = 0;
    client_ = avahi_client_new(
        poll_->Api(), static_cast<AvahiClientFlags>(0),
        [](AvahiClient* client, AvahiClientState state, void* self) {
            static_cast<TLBonjour*>(self)->ClientStateChanged(client, state);
        },
        this, &error);
    if (!client_) {
        // DropClient only logs and marks the feature unavailable; client_ stays null.
        DropClient("cannot reach the Avahi daemon", error);
        return false;
    }
    iBonjour->SetClient(client_);
    return true;
}

void TLBonjour::DropClient(const char* why, int error) {
    log::Format(log::Level::Warning, log::Category::Contacts,
                "Local peers: %s (%s); local discovery is unavailable and this computer is not "
                "announced",
                why, avahi_strerror(error));
    SetAvailable(false);
}

void TLBonjour::SetAvailable(bool available) {
    // AvailabilityChanged is emitted only when the value actually changes.
    if (available_ == available) return;
    available_ = available;
    emit AvailabilityChanged(available);
}

void TLBonjour::ClientStateChanged(AvahiClient* client, int state) {
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // Also called from inside avahi_client_new, before client_ is set.
            if (client == client_ && publishedPort_ != 0 && !iDNSService) Publish();
            return;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being (re)established; publish again once it runs.
            if (client == client_ && iDNSService) {
                avahi_entry_group_free(iDNSService);
                iDNSService = nullptr;
                iDNSServiceStarted = false;
            }
            return;
        case AVAHI_CLIENT_FAILURE: {
            // The daemon went away (or never was there). Freeing the client must wait until
            // Avahi has left this callback.
            const int error = avahi_client_errno(client);
            // Inside avahi_client_new, client_ is still null, so a failure there is left for
            // EnsureClient to handle.
            if (client_ != client) return;  // still inside avahi_client_new: it fails there
            QMetaObject::invokeMethod(
                this,
                [this, error] {
                    // A second queued failure finds client_ already null and does nothing.
                    if (!client_) return;
                    iBonjour->Stop();
                    // NBonjour forgets the client so it cannot start a browser on the freed one.
                    iBonjour->SetClient(nullptr);
                    if (iDNSService) avahi_entry_group_free(iDNSService);
                    iDNSService = nullptr;
                    iDNSServiceStarted = false;
                    avahi_client_free(client_);
                    client_ = nullptr;
                    DropClient("lost the Avahi daemon", error);
                },
                Qt::QueuedConnection);
            return;
        }
        default:
            return;
    }
}

// ---- publishing ---------------------------------------------------------------------------------

QString TLBonjour::GetMyRdvName() {
    return RdvNameFor(QString::fromStdString(userinfo::MachineName()));
}

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. On any failure
// the descriptor is closed, -1 is returned and *port is left as it was.
int TLBonjour::CreateSocket(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

void TLBonjour::Register(const QStringList& registeredServers, const QVariantList& accounts) {
    // Runs once: registerRequested_ stays set even when no client can be made, so a later call
    // does not retry.
    if (registerRequested_) return;
    registerRequested_ = true;
    if (!EnsureClient()) return;

    // If CreateSocket fails, kFallbackPort is announced and iSocket is -1.
    int port = kFallbackPort;
    iSocket = CreateSocket(&port);
    publishedName_ = GetMyRdvName();
    const QString spec = MakePeerSpec(QString::fromStdString(userinfo::FullUserName()),
                                      registeredServers, accounts, QivoSipHost());
    // A spec that cannot be encoded or is too long leaves txt_ empty, and the service is published
    // without a TXT record.
    txt_ = EncodePeerSpec(spec).value_or(QByteArray());
    publishedPort_ = port;
    // Otherwise ClientStateChanged publishes when the client reaches the running state.
    if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) Publish();
}

void TLBonjour::Publish() {
    // An existing group, reset after a collision or error, is reused.
    if (!iDNSService) {
        iDNSService = avahi_entry_group_new(
            client_,
            [](AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
                static_cast<TLBonjour*>(self)->GroupStateChanged(group, state);
            },
            this);
        if (!iDNSService) {
            log::Format(log::Level::Warning, log::Category::Contacts,
                        "Local peers: cannot publish: %s",
                        avahi_strerror(avahi_client_errno(client_)));
            return;
        }
    }
    // The string list is rebuilt on every call and freed once the service has been added.
    AvahiStringList* txt = txt_.isEmpty()
                               ? nullptr
                               : avahi_string_list_add_arbitrary(
                                     nullptr, reinterpret_cast<const uint8_t*>(txt_.constData()),
                                     static_cast<size_t>(txt_.size()));
    int rc = AVAHI_OK;
    // A name another computer holds takes Avahi's alternative ("Office #2", ...).
    for (int tries = 0; tries < 100; ++tries) {
        rc = avahi_entry_group_add_service_strlst(
            iDNSService, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
            publishedName_.toUtf8().constData(), kServiceType, kServiceDomain, nullptr,
            static_cast<uint16_t>(publishedPort_), txt);
        if (rc != AVAHI_ERR_COLLISION) break;
        char* alternative = avahi_alternative_service_name(publishedName_.toUtf8().constData());
        publishedName_ = QString::fromUtf8(alternative);
        avahi_free(alternative);
    }
    avahi_string_list_free(txt);
    if (rc == AVAHI_OK) rc = avahi_entry_group_commit(iDNSService);
    if (rc != AVAHI_OK) {
        ServiceError(rc);
        // A reset empties the group but keeps it, so the next Publish reuses iDNSService.
        avahi_entry_group_reset(iDNSService);
        iDNSServiceStarted = false;
        return;
    }
    iDNSServiceStarted = true;
}

void TLBonjour::ServiceError(int error) const {
    log::Format(log::Level::Warning, log::Category::Contacts,
                "An error occurred with service %s*%s*%s, error code = %d",
                publishedName_.toUtf8().constData(), kServiceType, kServiceDomain, error);
}

void TLBonjour::GroupStateChanged(AvahiEntryGroup* group, int state) {
    if (group != iDNSService) return;  // the first call comes from inside avahi_entry_group_new
    switch (state) {
        case AVAHI_ENTRY_GROUP_COLLISION: {
            char* alternative = avahi_alternative_service_name(publishedName_.toUtf8().constData());
            publishedName_ = QString::fromUtf8(alternative);
            avahi_free(alternative);
            // The renamed service is added to the emptied group by Publish and committed again.
            avahi_entry_group_reset(group);
            iDNSServiceStarted = false;
            // Publishing again from inside the group's callback is what Avahi expects here.
            Publish();
            return;
        }
        case AVAHI_ENTRY_GROUP_FAILURE: {
            AvahiClient* client = avahi_entry_group_get_client(group);
            ServiceError(avahi_client_errno(client));
            // The group is left as it is and nothing is republished here.
            iDNSServiceStarted = false;
            return;
        }
        default:
            return;
    }
}

// ---- the peers window ---------------------------------------------------------------------------

void TLBonjour::Show() {
    // While searching, SearchForServices stops the search instead of starting one; otherwise a
    // search starts only if a client exists. ShowRequested is emitted in every case.
    if (Searching() || EnsureClient()) iBonjour->SearchForServices();
    emit ShowRequested();
}

void TLBonjour::WindowClosed() {
    iBonjour->Stop();
}

bool TLBonjour::Searching() const {
    return iBonjour->Searching();
}

void TLBonjour::DoubleClick(int row) {
    // Rows out of range and specs without a user and server are ignored.
    if (row < 0 || row >= static_cast<int>(iNodes.size())) return;
    if (auto contact = ContactFromSpec(iNodes[row].iSpec))
        emit CallRequested(contact->user, contact->server);
}

void TLBonjour::AddToAB(const QList<int>& rows) {
    if (!addressBook_) return;
    for (int row : rows) {
        if (row < 0 || row >= static_cast<int>(iNodes.size())) continue;
        // Rows whose spec yields no contact are skipped without notice.
        if (auto contact = ContactFromSpec(iNodes[row].iSpec))
            addressBook_->AddUser(contact->name, contact->user, contact->server);
    }
}

// ---- the peer list ------------------------------------------------------------------------------

void TLBonjour::AddFoundHost(const NRdvRow& peer) {
    const int at = ContainsRdvObject(iNodes, peer);
    if (at >= 0) {
        iNodes[at] = peer;
        // A row already present is replaced in place, and only its cell is reported changed.
        emit model_->dataChanged(model_->index(at, 0), model_->index(at, 0));
        return;
    }
    // Appended, then the last two change places: the new row ends up second to last.
    const int row = iNodes.empty() ? 0 : static_cast<int>(iNodes.size()) - 1;
    model_->beginInsertRows({}, row, row);
    iNodes.insert(iNodes.begin() + row, peer);
    model_->endInsertRows();
}

void TLBonjour::RemoveFoundHost(const QString& name) {
    // Only the first row with that name is removed.
    const int at = GetRowIndexNamed(name);
    if (at < 0) return;
    model_->beginRemoveRows({}, at, at);
    iNodes.erase(iNodes.begin() + at);
    model_->endRemoveRows();
}

int TLBonjour::GetRowIndexNamed(const QString& name) const {
    for (size_t i = 0; i < iNodes.size(); ++i)
        if (iNodes[i].iName == name) return static_cast<int>(i);
    return -1;
}

}  // namespace telvaro::contacts::peers
