/*
 * Resets a progress bar to its minimum and shows it, or hides it; a null bar is ignored.
 */
#include <QProgressBar>

#include "telvaro/prefs/NAppHelp.h"

void NAppHelp::StartProgress(QProgressBar* bar) {
    if (!bar) return;
    bar->setValue(bar->minimum());
    bar->show();
}

void NAppHelp::StopProgress(QProgressBar* bar) {
    if (!bar) return;
    bar->hide();
}
