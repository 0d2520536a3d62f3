// Other people: the peers on the local network and the directory search, opened from the main
// window's buttons.
#pragma once

#include "telvaro/contacts/peers/TLBonjour.h"
#include "telvaro/ui/contacts/NBonjourWnd.h"
#include "telvaro/ui/contacts/NSearchWnd.h"

class NMainWnd;
class NPrefs;

namespace telvaro::contacts {
class NAddrBook;
}

namespace telvaro::app {

class People {
  public:
    // This computer is announced 5 s after start-up; peers and results are added to `book`.
    People(NMainWnd& wnd, NPrefs& prefs, contacts::NAddrBook& book);

    contacts::peers::TLBonjour bonjour;
    ui::NBonjourWnd bonjourWnd{bonjour};
    ui::NSearchWnd searchWnd;
};

}  // namespace telvaro::app
