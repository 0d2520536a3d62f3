#include "people.h"

#include <QTimer>

#include "telvaro/prefs/NPrefs.h"
#include "telvaro/ui/main/NMainWnd.h"

namespace telvaro::app {

namespace {

// The servers of the accounts the main window registers: enabled, with a server and a user id.
QStringList AccountServers(const QVariantList& accounts) {
    QStringList servers;
    for (const QVariant& a : accounts) {
        const QVariantMap m = a.toMap();
        const QString server = m.value(QStringLiteral("Route")).toString();
        if (m.value(QStringLiteral("Enabled")).toString() == QLatin1String("Y") &&
            !server.isEmpty() && !m.value(QStringLiteral("UserId")).toString().isEmpty() &&
            !servers.contains(server))
            servers << server;
    }
    return servers;
}

}  // namespace

People::People(NMainWnd& wnd, NPrefs& prefs, contacts::NAddrBook& book) : searchWnd(book) {
    QObject::connect(&wnd, &NMainWnd::searchRequested, &searchWnd, &ui::NSearchWnd::Show);
    bonjour.SetAddressBook(&book);
    QObject::connect(&wnd, &NMainWnd::bonjourRequested, &bonjour,
                     &contacts::peers::TLBonjour::Show);
    QTimer::singleShot(5000, &bonjour, [this, &prefs] {
        bonjour.Register(AccountServers(prefs.SIPArray()), prefs.SIPArray());
    });
    QObject::connect(
        &bonjour, &contacts::peers::TLBonjour::CallRequested, &wnd,
        [&wnd](const QString& user, const QString& server) { wnd.CallAt(user, server); });
}

}  // namespace telvaro::app
