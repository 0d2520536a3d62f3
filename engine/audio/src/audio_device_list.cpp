#include "telvaro/engine/audio/audio_device_list.h"

#include "pulse.h"

using telvaro::audio::Pulse;
using telvaro::audio::PulseDevice;

uint32_t AudioDeviceId(std::string_view serverDeviceName) {
    return telvaro::audio::DeviceIdOf(serverDeviceName);
}

std::vector<NAudioDevice> NAudioDeviceList::GetDeviceList(bool input) {
    std::vector<NAudioDevice> list;
    auto pulse = Pulse::Shared(nullptr);
    if (!pulse) return list;
    std::vector<PulseDevice> devices;
    std::string defaultSink, defaultSource;
    {
        Pulse::Lock lock(*pulse);
        pulse->Defaults(&defaultSink, &defaultSource);
        bool ok = input ? pulse->ListSources(&devices) : pulse->ListSinks(&devices);
        if (!ok) return list;
    }
    const std::string& wanted = input ? defaultSource : defaultSink;
    for (auto& d : devices) {
        if (d.isMonitor || d.channels < 1) continue;
        list.emplace_back(AudioDeviceId(d.name), input, d.description, d.name == wanted,
                          d.channels);
    }
    return list;
}
