// The sound module's loading: the PulseAudio client, libsndfile and what they bring are mapped
// when sound is first needed, so an idle phone does not carry them.
#include <dlfcn.h>

#include <mutex>

#include "audio_module.h"
#include "telvaro/engine/audio/audio_pipes.h"
#include "telvaro/platform/modules.h"

namespace telvaro::audio {

const AudioModule* LoadAudioModule() {
    static const AudioModule* module = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        static const AudioHost host = {log::ProgramHost(), capture_pipe, playback_pipe};
        void* handle = modules::Open(kAudioModule);
        auto entry = handle != nullptr
                         ? reinterpret_cast<AudioModuleEntry>(dlsym(handle, kAudioModuleEntry))
                         : nullptr;
        if (entry != nullptr) {
            module = entry(&host);
            return;
        }
        const char* why = dlerror();
        log::Format(log::Level::Error, log::Category::Audio, "sound module not found: %s",
                    why != nullptr ? why : kAudioModule);
    });
    return module;
}

}  // namespace telvaro::audio
