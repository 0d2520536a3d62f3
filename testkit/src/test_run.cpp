// Built three times: with QApplication (TELVARO_QT_WIDGETS), with QCoreApplication
// (TELVARO_QT_CORE) and with no application object.
#include <gtest/gtest.h>

#include <cstdlib>

#include "telvaro/testkit/test_main.h"

#if defined(TELVARO_QT_WIDGETS)
#include <QApplication>
using TestApplication = QApplication;
#elif defined(TELVARO_QT_CORE)
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

namespace telvaro::testkit {

int RunTests(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
#ifdef TELVARO_QT_WIDGETS
    // Windows draw off screen unless the run asks for a display of its own.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
#if defined(TELVARO_QT_WIDGETS) || defined(TELVARO_QT_CORE)
    // One application object for the whole run, as QTEST_MAIN makes. It stays to the very end:
    // what outlives the cases (the network thread, the TLS back end) may still use it at exit.
    static int appArgc = argc;
    static TestApplication* app = new TestApplication(appArgc, argv);
    (void)app;
#endif
    return RUN_ALL_TESTS();
}

}  // namespace telvaro::testkit
