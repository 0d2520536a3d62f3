// Tests that need a Secret Service run inside a private D-Bus session with an unlocked
// gnome-keyring; main() sets that up around the test program, with HOME and the XDG folders in a
// temporary folder. RunPhase runs some of the program's DISABLED_ tests in a new process that
// shares that folder, with or without the keyring.
#pragma once

#include <filesystem>
#include <string>

namespace telvaro::testing {

// Unlocked: gnome-keyring runs and is unlocked. Absent: no session bus at all. Late: a session
// bus without a Secret Service until the test starts one with StartKeyring().
enum class Keyring { Unlocked, Absent, Late };

// The folder holding HOME and the XDG folders of this run.
std::filesystem::path TestHome();

// Runs the tests matching `filter` (DISABLED_ ones included) in a new process; true when they pass.
bool RunPhase(const std::string& filter, Keyring keyring);

// Starts the keyring on the bus of a Late run, unlocked or as a login that has not unlocked it
// yet; true when it answers.
bool StartKeyring(bool unlocked = true);

// Unlocks the login keyring with its password, as the user does at the desktop's prompt.
bool UnlockKeyring();

}  // namespace telvaro::testing
