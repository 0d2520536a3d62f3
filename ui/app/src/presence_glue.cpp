/*
 * Keeps the address book's presence marks in step with SIP presence subscriptions. PresenceOwner
 * installs ManualRefresh as the session's refresh hook. It listens to the session for presence
 * changes, failed subscriptions and registrations, and to the book for refresh and unsubscribe
 * requests. RefreshRow drops old subscriptions and starts new ones. OnPresence turns a
 * subscription's status into the user's availability in the book. A row's iSid is -1 while it has
 * no subscription.
 */
#include "presence_glue.h"

#include <QDateTime>

#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/presence/pidf.h"
#include "telvaro/engine/sip/presence/presence.h"

namespace telvaro::app {

namespace {

// A subscription is taken up again after this long.
constexpr std::int64_t kRenewAfterSeconds = 1800;

}  // namespace

PresenceOwner::PresenceOwner(engine::Session& session, engine::Engine& engine,
                             contacts::NAddrBook& book, QObject* parent)
    : QObject(parent), session_(session), engine_(engine), book_(book), now_([] {
          // The clock is read through now_, in seconds since the epoch.
          return QDateTime::currentSecsSinceEpoch();
      }) {
    session_.SetPresenceRefresh([this] { return ManualRefresh(); });
    connect(&session_, &engine::Session::presenceChanged, this, &PresenceOwner::OnPresence);
    connect(&session_, &engine::Session::subscriptionFailed, this, [this](const QByteArray& user) {
        // A failed user is marked nonexistent, so RefreshRow will not subscribe to it again until
        // a registration resets the mark.
        book_.SetUserExists(false, QString::fromUtf8(user));
    });
    connect(&session_, &engine::Session::registrationChanged, this, [this](int, int state) {
        // A new registration starts every row's presence afresh.
        if (state == REGISTRATION_REGISTERED) book_.SetUserExists(true, std::nullopt);
    });
    connect(&book_, &contacts::NAddrBook::RefreshRequested, this,
            [this](const contacts::NABRowPtr& row) {
                // Explicit requests always renew, but only while the book is visible.
                if (book_.Visible()) RefreshRow(row, true);
            });
    connect(&book_, &contacts::NAddrBook::UnsubscribeRequested, this,
            [](int sid) { presence_unsubscribe(sid); });
}

PresenceOwner::~PresenceOwner() {
    // Removes the hook so the session no longer calls into this object.
    session_.SetPresenceRefresh({});
}

bool PresenceOwner::ManualRefresh() {
    // Nothing is refreshed while the book is hidden, and false tells the session so.
    if (!book_.Visible()) return false;
    // A copy: a row's renewal may change the list's marks, never its length.
    const std::vector<contacts::NABRowPtr> rows = book_.Nodes();
    for (const contacts::NABRowPtr& row : rows)
        if (!row->iNumber.isEmpty()) RefreshRow(row, false);
    return true;
}

void PresenceOwner::RefreshRow(const std::shared_ptr<contacts::NABRow>& row, bool renew) {
    // Nothing happens without at least one registered account.
    if (!row || engine_.RegisteredCount() == 0) return;
    if (row->iSid >= 0) {
        const std::int64_t age = now_() - row->iLastRefreshTime;
        // Without renew, a subscription is kept if it was never timed or is at most 1800 s old.
        // For example, one refreshed at 1000 and checked at 2900 is 1900 s old, so it is dropped.
        if (!renew && (row->iLastRefreshTime <= 0 || age <= kRenewAfterSeconds)) return;
        // Dropped here only; the next SUBSCRIBE for the contact takes its record up again.
        if (find_subscription_by_sid(row->iSid)) free_subscription(row->iSid);
        row->iSid = -1;
        book_.SetAvailability(false, row->iNumber, -1);
        // A plain refresh only ends a stale subscription. Rows with no subscription, or a renew
        // request, go on to subscribe.
        if (!renew) return;
    }
    if (row->iSid < 0 && row->iUserExists) {
        // The number is cut to 49 characters before being encoded as UTF-8.
        const QByteArray number = row->iNumber.left(49).toUtf8();
        subscribe_presence(number.constData());
    }
}

void PresenceOwner::OnPresence(int sid) {
    const std::optional<presence_subscription> sub = find_subscription_by_sid(sid);
    if (!sub) return;
    const engine::Party party = engine::ParseParty(QByteArray(sub->remote_uri));
    // A remote URI lacking a user or a host changes nothing.
    if (party.user.isEmpty() || party.host.isEmpty()) return;
    const int status = sub->presence_status;
    // Online marks the user available and keeps the sid, and closed marks the user unavailable
    // with sid -1. Statuses from none up to just below closed mark the user unavailable but keep
    // the sid; any other status is ignored.
    if (status == PRESENCE_ONLINE)
        book_.SetAvailability(true, party.user, sid);
    else if (status == PRESENCE_CLOSED)
        book_.SetAvailability(false, party.user, -1);
    else if (status >= PRESENCE_NONE && status < PRESENCE_CLOSED)
        book_.SetAvailability(false, party.user, sid);
}

}  // namespace telvaro::app
