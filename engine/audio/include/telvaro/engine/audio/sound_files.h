// Where the engine's tones are found by file name.
#pragma once

#include <filesystem>
#include <string>

namespace telvaro::audio {

// From the ring-tone folder: the user's own ring-tone folder when it holds the file, else the
// data root's Contents/RingTone. Otherwise the data root's Contents/Resources (the engine's own
// tones: "call.wav", "sit_disconnected.wav", "ringTone.wav").
std::filesystem::path SoundFilePath(const std::string& name, bool fromRingToneFolder);

}  // namespace telvaro::audio
