// The window tests run on a private Xvfb: a real X server, so masks, moves and grabs are real.
#include <gtest/gtest.h>

#include <QApplication>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "telvaro/testkit/testkit.h"

void MakeBundle(const std::filesystem::path& root);

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    // Xvfb writes the display number it chose to the descriptor; the child keeps it open.
    std::string fd = std::to_string(fds[1]);
    telvaro::testkit::Process xvfb(
        {"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
    ::close(fds[1]);
    char buf[32] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n <= 0) {
        std::fprintf(stderr, "Xvfb did not start (is the xvfb package installed?)\n");
        return 1;
    }
    std::string display = ":" + std::string(buf, size_t(n));
    while (!display.empty() && (display.back() == '\n' || display.back() == ' '))
        display.pop_back();
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // A data root of our own: built-in pictures of known colours and an installed skin.
    telvaro::testkit::TempDir root("telvaro-skin-root");
    ::setenv("TELVARO_DATA_DIR", root.path().c_str(), 1);
    telvaro::testkit::TempDir home("telvaro-skin-home");
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    QApplication app(argc, argv);
    MakeBundle(root.path());
    return RUN_ALL_TESTS();
}
