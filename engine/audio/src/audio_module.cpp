// The sound module's entry.
#include <string>

#include "audio_module.h"
#include "pulse.h"
#include "pulse_device.h"
#include "pulse_tone.h"

namespace {

using telvaro::audio::PulseSoundDevice;
using telvaro::audio::PulseTone;

// Each function below adapts one table slot to the module's own classes, so the program never
// needs their layout. An object made here is freed by the matching Delete function, inside the
// module that allocated it.
PulseSoundDevice* NewDevice(const std::atomic<bool>* mute, void (*changed)(void*), void* context) {
    return new PulseSoundDevice(mute, changed, context);
}

void DeleteDevice(PulseSoundDevice* device) {
    delete device;
}

void Connect(PulseSoundDevice* device) {
    device->CreateDefaultAU();
}

void TestDefault(PulseSoundDevice* device, uint32_t inputId, uint32_t outputId) {
    device->TestDefaultAU(inputId, outputId);
}

void StartStreams(PulseSoundDevice* device) {
    device->StartStreams();
}

void StopStreams(PulseSoundDevice* device) {
    device->StopStreams();
}

bool StreamsRunning(const PulseSoundDevice* device) {
    return device->StreamsRunning();
}

// The program's bool direction becomes the device's Dir enum: true means Input.
int SetDevice(PulseSoundDevice* device, bool input, uint32_t id) {
    return device->SetDevice(input ? PulseSoundDevice::Dir::Input : PulseSoundDevice::Dir::Output,
                             id);
}

// The tone leaves its unique_ptr here, and the program holds the raw pointer until it hands it
// back to DeleteTone. A null from Open passes through as null.
PulseTone* OpenTone(const char* path, uint32_t outputId, void (*ended)(void*), void* context) {
    return PulseTone::Open(path, outputId, ended, context).release();
}

void DeleteTone(PulseTone* tone) {
    delete tone;
}

bool Play(PulseTone* tone) {
    return tone->Play();
}

void Stop(PulseTone* tone) {
    tone->Stop();
}

bool IsPlaying(const PulseTone* tone) {
    return tone->IsPlaying();
}

bool TakeEnd(PulseTone* tone) {
    return tone->TakeEnd();
}

uint32_t BuiltInDeviceId() {
    return PulseTone::BuiltInDeviceID();
}

// Builds a chooser list over the shared connection. The defaults and the device list are read
// under one lock, and the lock is dropped before the list is filtered and hashed.
std::vector<NAudioDevice> DeviceList(bool input) {
    using telvaro::audio::Pulse;
    std::vector<NAudioDevice> list;
    auto pulse = Pulse::Shared(nullptr);
    // No reachable server gives an empty list.
    if (!pulse) return list;
    std::vector<telvaro::audio::PulseDevice> devices;
    std::string defaultSink, defaultSource;
    {
        Pulse::Lock lock(*pulse);
        pulse->Defaults(&defaultSink, &defaultSource);
        // Failure of Defaults is not checked, so the default names then stay empty. A failed list
        // query returns the still-empty list.
        bool ok = input ? pulse->ListSources(&devices) : pulse->ListSinks(&devices);
        if (!ok) return list;
    }
    const std::string& wanted = input ? defaultSource : defaultSink;
    for (auto& d : devices) {
        // Monitors and devices with no channels are skipped, so the chooser only offers devices
        // that can carry audio in this direction.
        if (d.isMonitor || d.channels < 1) continue;
        // The id is the hash of the server name, which is what Pulse::NameOf hashes to find the
        // device again. An entry is the default when its name equals the server's default for this
        // direction.
        list.emplace_back(AudioDeviceId(d.name), input, d.description, d.name == wanted,
                          d.channels);
    }
    return list;
}

}  // namespace

// This is the exported entry that the loader finds by name with dlsym. Before it returns the
// static table, it points the module's log and pipe globals at the host's.
extern "C" __attribute__((visibility("default"))) const telvaro::audio::AudioModule*
telvaro_audio_module(const telvaro::audio::AudioHost* host) {
    static const telvaro::audio::AudioModule table = {
        .newDevice = NewDevice,
        .deleteDevice = DeleteDevice,
        .connect = Connect,
        .testDefault = TestDefault,
        .startStreams = StartStreams,
        .stopStreams = StopStreams,
        .streamsRunning = StreamsRunning,
        .setDevice = SetDevice,
        .openTone = OpenTone,
        .deleteTone = DeleteTone,
        .play = Play,
        .stop = Stop,
        .isPlaying = IsPlaying,
        .takeEnd = TakeEnd,
        .builtInDeviceId = BuiltInDeviceId,
        .deviceList = DeviceList,
    };
    telvaro::log::UseHost(host->log);
    // The module keeps pointers to the program's pipe arrays, not copies of the descriptors, so it
    // sees pipes that OpenAudioPipes opens or closes later.
    telvaro::audio::g_capturePipe = host->capturePipe;
    telvaro::audio::g_playbackPipe = host->playbackPipe;
    return &table;
}
