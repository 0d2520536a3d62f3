/*
 * The Qt test programs' entry point, which hands everything to RunTests.
 */
#include "telvaro/testkit/test_main.h"

int main(int argc, char** argv) {
    return telvaro::testkit::RunTests(argc, argv);
}
