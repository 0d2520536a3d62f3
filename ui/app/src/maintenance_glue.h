// The program's crash reporter (`telvaro --crash-report`) and the main window's support and
// update commands.
#pragma once

class NMainWnd;

namespace telvaro::app {

// Shows the crash window for the last report of the crash log and runs until it closes. Starts no
// engine and takes no bus name. The exit status: 0, also when there is no report to send.
int RunCrashReport();

// The support window and the update check open from the main window's commands; one check at a
// time (asking again brings its window to the front).
void ConnectMaintenance(NMainWnd& wnd);

}  // namespace telvaro::app
