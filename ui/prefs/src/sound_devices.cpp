// The preferences window's microphone and speaker popups: the sound server's devices, with the
// stored choice selected while it is plugged in.
#include <QComboBox>

#include "telvaro/engine/audio/audio_device_list.h"
#include "telvaro/ui/prefs/NPrefsWnd.h"

void NPrefsWnd::FillDevices(QComboBox* popup, bool input, qint64 wanted, bool* missing) {
    popup->clear();
    int wantedAt = -1, defaultAt = -1;
    for (const NAudioDevice& d : NAudioDeviceList::GetDeviceList(input)) {
        popup->addItem(QString::fromStdString(d.Name()));
        const int at = popup->count() - 1;
        popup->setItemData(at, static_cast<qint64>(d.Id()), kItemObject);
        if (static_cast<qint64>(d.Id()) == wanted) wantedAt = at;
        if (d.Default()) defaultAt = at;
    }
    const int chosen = wantedAt >= 0 ? wantedAt : defaultAt >= 0 ? defaultAt : 0;
    if (popup->count() > 0) popup->setCurrentIndex(chosen);
    // 0 asks for the default; anything else not found is an unplugged choice.
    *missing = wantedAt < 0 && wanted > 0;
}

void NPrefsWnd::UpdateSoundDeviceList(qint64 input, qint64 output) {
    if (!iMicrophone || !iSpeaker) return;
    FillDevices(iMicrophone, true, input, &inputMissing_);
    FillDevices(iSpeaker, false, output, &outputMissing_);
}

void NPrefsWnd::DeviceListChanged() {
    UpdateSoundDeviceList(wantedInput_, wantedOutput_);
}
