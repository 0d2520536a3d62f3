#include "people.h"

#include <QTimer>

#include "telvaro/platform/log.h"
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
    // Placing calls from this window comes with the keypad.
    QObject::connect(&bonjour, &contacts::peers::TLBonjour::CallRequested, &bonjourWnd,
                     [](const QString& user, const QString& server) {
                         telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Ui,
                                              "call %s at %s: not part of this build yet",
                                              qUtf8Printable(user), qUtf8Printable(server));
                     });
}

}  // namespace telvaro::app
