/*
 * Wires the address book, the call history and their windows into the main window. The constructor
 * links the history to the book and gives the main window callbacks for name lookup and for
 * adding, removing and timing calls. It also routes the main window's buttons to the stores'
 * windows, and routes call and chat requests from the stores back to the main window or the chat
 * code. The known-user test it installs for chats is removed again by the destructor.
 */
#include "contacts.h"

#include "telvaro/ui/contacts/NSMS.h"
#include "telvaro/ui/main/NMainWnd.h"

namespace telvaro::app {

Contacts::Contacts(NMainWnd& wnd) {
    calls.SetAddressBook(&book);
    NMainWnd::Services services;
    services.nameForNumber = [this](const QString& number) {
        // An unknown number yields an empty name rather than no value.
        return book.NameForNumber(number).value_or(QString());
    };
    services.addCall = [this](const NMainWnd::CallEntry& e, int type) -> NMainWnd::CallRecord {
        contacts::NCRowPtr row = contacts::NCRow::Make(e.name, e.number, e.server);
        // The new row becomes the record only if AddCall accepted it; otherwise the main window
        // gets a null record.
        return calls.AddCall(row, type) ? row : nullptr;
    };
    services.removeCall = [this](const NMainWnd::CallEntry& e, int type) {
        // A fresh row with the same name, number and server is built to identify the entry to
        // remove.
        calls.RemoveCall(*contacts::NCRow::Make(e.name, e.number, e.server), type);
    };
    services.setDurationForCall = [this](const NMainWnd::CallRecord& record) {
        // The cast assumes every record came from addCall, where each one is an NCRow.
        calls.SetDurationForCall(std::static_pointer_cast<contacts::NCRow>(record));
    };
    wnd.SetServices(std::move(services));

    QObject::connect(&wnd, &NMainWnd::addressBookRequested, &bookWnd, &ui::NAddrBookWnd::Show);
    QObject::connect(&wnd, &NMainWnd::historyRequested, &calls, &contacts::NCalls::Show);
    QObject::connect(&calls, &contacts::NCalls::ShowMissedSymbol, &wnd,
                     &NMainWnd::ShowMissedSymbol);
    // Logging out and signals end the program by the same path as the menu: both stores are
    // written there, the address book's open drawer included.
    QObject::connect(&wnd, &NMainWnd::terminating, &bookWnd, [this] {
        bookWnd.Terminate();
        callsWnd.Terminate();
    });
    QObject::connect(
        &book, &contacts::NAddrBook::CallRequested, &wnd,
        [&wnd](const QString& number, const QString& server) { wnd.CallAt(number, server); });
    QObject::connect(
        &calls, &contacts::NCalls::CallRequested, &wnd,
        [&wnd](const QString& number, const QString& server) { wnd.CallAt(number, server); });
    QObject::connect(&book, &contacts::NAddrBook::ChatRequested, &bookWnd,
                     [](const QString& number) { NSMS::OpenMessageForUser(number); });
    // A contact's text always gets through, however many strangers write at once.
    NSMS::SetKnownUser(
        [this](const QString& user) { return book.NameForNumber(user).has_value(); });
}

Contacts::~Contacts() {
    // Clears the callback, which captures this, before the book it reads is destroyed.
    NSMS::SetKnownUser({});
}

}  // namespace telvaro::app
