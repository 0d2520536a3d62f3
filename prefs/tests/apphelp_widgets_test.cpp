/*
 * Checks that StartProgress resets a bar to its minimum and shows it, that StopProgress hides it,
 * and that both accept null. The window is shown because isVisible is true only when every
 * ancestor is shown.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressBar>
#include <QWidget>

#include "telvaro/prefs/NAppHelp.h"

namespace {

TEST(AppHelpWidgets, ProgressStartsFromTheBeginningAndHides) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QWidget window;
    auto* bar = new QProgressBar(&window);
    bar->setRange(10, 20);
    bar->setValue(17);
    bar->hide();
    window.show();

    NAppHelp::StartProgress(bar);
    EXPECT_EQ(bar->value(), 10);
    EXPECT_TRUE(bar->isVisible());
    NAppHelp::StopProgress(bar);
    EXPECT_FALSE(bar->isVisible());
    NAppHelp::StartProgress(nullptr);
    NAppHelp::StopProgress(nullptr);
}

}  // namespace
