// Running a test program's cases; the main() of the Qt tests and of the keyring session end here.
#pragma once

namespace telvaro::testkit {

// Parses GoogleTest's options, makes the application object telvaro_test's QT_APP asked for (none
// without it) and runs the cases; the program's exit status.
int RunTests(int argc, char** argv);

// Work a program needs around the application object RunTests makes, for programs whose main()
// is not their own (the Qt test main, the keyring session):
//   const bool kHooks = telvaro::testkit::AddAppHooks({.before = StartDisplay});
// `before` runs just before the object is made (a display of its own, variables Qt reads once at
// start); false ends the program with status 1, the hook having said why on standard error.
// `after` runs once the object exists, `end` after the last case. A listing of the cases runs
// none of them. Hooks of one file run in the order they were added; files in no set order.
struct AppHooks {
    bool (*before)() = nullptr;
    void (*after)() = nullptr;
    void (*end)() = nullptr;
};
// True, so that it can start a constant at namespace scope.
bool AddAppHooks(AppHooks hooks);

}  // namespace telvaro::testkit
