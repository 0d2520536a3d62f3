/*
 * Joins the directory search and the local peer announcer to the main window. Buttons open their
 * windows, found peers go into the address book, and a peer's call request reaches the main
 * window.
 */
#include "people.h"

#include <QTimer>

#include "telvaro/prefs/NPrefs.h"
#include "telvaro/ui/main/NMainWnd.h"

namespace telvaro::app {

People::People(NMainWnd& wnd, NPrefs& prefs, contacts::NAddrBook& book) : searchWnd(book) {
    QObject::connect(&wnd, &NMainWnd::searchRequested, &searchWnd, &ui::NSearchWnd::Show);
    bonjour.SetAddressBook(&book);
    QObject::connect(&wnd, &NMainWnd::bonjourRequested, &bonjour,
                     &contacts::peers::TLBonjour::Show);
    QTimer::singleShot(5000, &bonjour, [this, &wnd, &prefs] {
        // Dial servers and SIP accounts are read when the timer fires, not at construction.
        bonjour.Register(wnd.DialServers(), prefs.SIPArray());
    });
    QObject::connect(
        &bonjour, &contacts::peers::TLBonjour::CallRequested, &wnd,
        [&wnd](const QString& user, const QString& server) { wnd.CallAt(user, server); });
}

}  // namespace telvaro::app
