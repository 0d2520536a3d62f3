// The sound module's entry and its log: lines go to the program that loaded it, under its
// threshold.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "audio_module.h"
#include "pulse.h"
#include "pulse_device.h"
#include "pulse_tone.h"

namespace {

using telvaro::audio::PulseSoundDevice;
using telvaro::audio::PulseTone;

const telvaro::audio::AudioHost* g_host = nullptr;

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

int SetDevice(PulseSoundDevice* device, bool input, uint32_t id) {
    return device->SetDevice(input ? PulseSoundDevice::Dir::Input : PulseSoundDevice::Dir::Output,
                             id);
}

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

std::vector<NAudioDevice> DeviceList(bool input) {
    using telvaro::audio::Pulse;
    std::vector<NAudioDevice> list;
    auto pulse = Pulse::Shared(nullptr);
    if (!pulse) return list;
    std::vector<telvaro::audio::PulseDevice> devices;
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

}  // namespace

namespace telvaro::log {

bool Enabled(Level level) {
    return g_host != nullptr && g_host->enabled(level);
}

void Write(Level level, Category category, std::string_view text) {
    if (Enabled(level)) g_host->write(level, category, text.data(), text.size());
}

void Format(Level level, Category category, const char* format, ...) {
    if (!Enabled(level)) return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
        g_host->write(level, category, text.data(), text.size());
    }
    va_end(again);
}

}  // namespace telvaro::log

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
    g_host = host;
    telvaro::audio::g_capturePipe = host->capturePipe;
    telvaro::audio::g_playbackPipe = host->playbackPipe;
    return &table;
}
