// Between the sound module (the PulseAudio client and libsndfile with what they bring, loaded
// when sound is first needed) and the program. Both sides are built together: the table is not a
// stable interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "telvaro/engine/audio/audio_device_list.h"
#include "telvaro/platform/log.h"

namespace telvaro::audio {

// The module's sound device and tone player (sound_device.h and nsound.h describe them).
class PulseSoundDevice;
class PulseTone;

// What the module uses of the program: its log and the audio pipes.
struct AudioHost {
    const log::Host* log;
    int* capturePipe;
    int* playbackPipe;
};

struct AudioModule {
    // Connects at once; `changed(context)` runs on the sound thread when a device comes or goes.
    // `mute` outlives the device.
    PulseSoundDevice* (*newDevice)(const std::atomic<bool>* mute, void (*changed)(void*),
                                   void* context);
    void (*deleteDevice)(PulseSoundDevice* device);
    void (*connect)(PulseSoundDevice* device);
    void (*testDefault)(PulseSoundDevice* device, uint32_t inputId, uint32_t outputId);
    void (*startStreams)(PulseSoundDevice* device);
    void (*stopStreams)(PulseSoundDevice* device);
    bool (*streamsRunning)(const PulseSoundDevice* device);
    int (*setDevice)(PulseSoundDevice* device, bool input, uint32_t id);

    // Null when the file cannot be read or no output can play it. `ended(context)` runs on the
    // sound thread once a playing's end was played; takeEnd, on the caller's thread, then says
    // whether that end still stands (no play() or stop() since) and settles it.
    PulseTone* (*openTone)(const char* path, uint32_t outputId, void (*ended)(void*),
                           void* context);
    void (*deleteTone)(PulseTone* tone);
    bool (*play)(PulseTone* tone);
    void (*stop)(PulseTone* tone);
    bool (*isPlaying)(const PulseTone* tone);
    bool (*takeEnd)(PulseTone* tone);

    uint32_t (*builtInDeviceId)();
    std::vector<NAudioDevice> (*deviceList)(bool input);
};

constexpr char kAudioModule[] = "telvaro-audio.so";
constexpr char kAudioModuleEntry[] = "telvaro_audio_module";
using AudioModuleEntry = const AudioModule* (*)(const AudioHost* host);

// The module, loaded on the first call; null (logged once) when it cannot be.
const AudioModule* LoadAudioModule();

}  // namespace telvaro::audio
