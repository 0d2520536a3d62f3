// The address book and the call history of the program: their stores, their windows, and what
// they hand to and take from the main window.
#pragma once

#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/NCalls.h"
#include "telvaro/ui/contacts/NAddrBookWnd.h"
#include "telvaro/ui/contacts/NCallsWnd.h"

class NMainWnd;

namespace telvaro::app {

class Contacts {
  public:
    // Loads both stores and connects them to `wnd`; both save when `wnd` terminates.
    explicit Contacts(NMainWnd& wnd);
    ~Contacts();
    Contacts(const Contacts&) = delete;
    Contacts& operator=(const Contacts&) = delete;

    contacts::NAddrBook book;
    contacts::NCalls calls;
    ui::NAddrBookWnd bookWnd{book};
    ui::NCallsWnd callsWnd{calls};
};

}  // namespace telvaro::app
