#include "contacts.h"

#include "telvaro/platform/log.h"
#include "telvaro/ui/main/NMainWnd.h"

namespace telvaro::app {

namespace {

void NotYet(const char* what, const QString& number) {
    telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Ui,
                         "%s %s: not part of this build yet", what, qUtf8Printable(number));
}

}  // namespace

Contacts::Contacts(NMainWnd& wnd) {
    calls.SetAddressBook(&book);
    NMainWnd::Services services;
    services.nameForNumber = [this](const QString& number) {
        return book.NameForNumber(number).value_or(QString());
    };
    services.addCall = [this](const NMainWnd::CallEntry& e, int type) {
        return calls.AddCall(contacts::NCRow::Make(e.name, e.number, e.server), type);
    };
    services.removeCall = [this](const NMainWnd::CallEntry& e, int type) {
        calls.RemoveCall(*contacts::NCRow::Make(e.name, e.number, e.server), type);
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
    // Placing calls and chats from these windows comes with the keypad and chat windows.
    QObject::connect(&book, &contacts::NAddrBook::CallRequested, &bookWnd,
                     [](const QString& number, const QString&) { NotYet("call", number); });
    QObject::connect(&calls, &contacts::NCalls::CallRequested, &callsWnd,
                     [](const QString& number, const QString&) { NotYet("call", number); });
    QObject::connect(&book, &contacts::NAddrBook::ChatRequested, &bookWnd,
                     [](const QString& number) { NotYet("chat with", number); });
}

}  // namespace telvaro::app
