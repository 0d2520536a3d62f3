/*
 * Hands the device list request to the sound module, which loads on first use; without the module
 * the list is empty.
 */
#include "telvaro/engine/audio/audio_device_list.h"

#include "audio_module.h"

std::vector<NAudioDevice> NAudioDeviceList::GetDeviceList(bool input) {
    const auto* module = telvaro::audio::LoadAudioModule();
    return module != nullptr ? module->deviceList(input) : std::vector<NAudioDevice>{};
}
