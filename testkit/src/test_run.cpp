// Built four times: with QApplication (TELVARO_QT_WIDGETS), QGuiApplication (TELVARO_QT_GUI),
// QCoreApplication (TELVARO_QT_CORE) and with no application object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "telvaro/testkit/test_main.h"

#if defined(TELVARO_QT_WIDGETS)
#include <QApplication>
using TestApplication = QApplication;
#elif defined(TELVARO_QT_GUI)
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#elif defined(TELVARO_QT_CORE)
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

namespace telvaro::testkit {

namespace {

// Filled by constants of other files before main(): made on first use, never destroyed.
std::vector<AppHooks>& Hooks() {
    static auto* hooks = new std::vector<AppHooks>;
    return *hooks;
}

}  // namespace

bool AddAppHooks(AppHooks hooks) {
    Hooks().push_back(hooks);
    return true;
}

int RunTests(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const bool listing = GTEST_FLAG_GET(list_tests);
#if defined(TELVARO_QT_WIDGETS) || defined(TELVARO_QT_GUI)
    // Windows draw off screen unless the run asks for a display of its own.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
    if (!listing)
        for (const AppHooks& h : Hooks())
            if (h.before && !h.before()) return 1;
#if defined(TELVARO_QT_WIDGETS) || defined(TELVARO_QT_GUI) || defined(TELVARO_QT_CORE)
    // One application object for the whole run, as QTEST_MAIN makes. It stays to the very end:
    // what outlives the cases (the network thread, the TLS back end) may still use it at exit.
    static int appArgc = argc;
    static TestApplication* app = new TestApplication(appArgc, argv);
    (void)app;
#endif
    if (!listing)
        for (const AppHooks& h : Hooks())
            if (h.after) h.after();
    const int status = RUN_ALL_TESTS();
    if (!listing)
        for (const AppHooks& h : Hooks())
            if (h.end) h.end();
    return status;
}

}  // namespace telvaro::testkit
