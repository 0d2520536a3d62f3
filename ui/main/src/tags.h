#pragma once

// View tags of the main window's skin (and of its About window) that the code acts on. Keypad
// digits keep their own numbering in KeypadChar; fields and line buttons have their own tables.
namespace telvaro::ui::main_tags {

enum : int {
    kTagCall = 11,
    kTagHangUp = 12,
    kTagClear = 13,
    kTagAbout = 14,
    kTagAddressBook = 22,
    kTagMenu = 23,
    kTagHistory = 24,
    kTagMute = 25,
    kTagMissedCalls = 30,
    kTagSearch = 31,
    kTagNumbers = 32,
    kTagPeers = 33,
    kTagStartAtLogin = 35,
    kTagMinimize = 98,
    kTagClose = 99,
};

// The About window.
enum : int {
    kTagAboutVersion = 1,
    kTagAboutCopyright = 2,
    kTagAboutOk = 99,
};

}  // namespace telvaro::ui::main_tags
