// Running a test program's cases; the main() of the Qt tests and of the keyring session end here.
#pragma once

namespace telvaro::testkit {

// Parses GoogleTest's options, makes the application object telvaro_test's QT_APP asked for (none
// without it) and runs the cases; the program's exit status.
int RunTests(int argc, char** argv);

}  // namespace telvaro::testkit
