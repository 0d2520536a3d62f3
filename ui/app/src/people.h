// Other people: the peers on the local network and, from the main window's buttons, their window.
#pragma once

#include "telvaro/contacts/peers/TLBonjour.h"
#include "telvaro/ui/contacts/NBonjourWnd.h"

class NMainWnd;
class NPrefs;

namespace telvaro::contacts {
class NAddrBook;
}

namespace telvaro::app {

class People {
  public:
    // This computer is announced 5 s after start-up; peers are added to `book`.
    People(NMainWnd& wnd, NPrefs& prefs, contacts::NAddrBook& book);

    contacts::peers::TLBonjour bonjour;
    ui::NBonjourWnd bonjourWnd{bonjour};
};

}  // namespace telvaro::app
