/*
 * Resolves a sound name to its file path, preferring a user ring tone over the shipped one.
 */
#include "telvaro/engine/audio/sound_files.h"

#include "telvaro/platform/paths.h"

namespace telvaro::audio {

std::filesystem::path SoundFilePath(const std::string& name, bool fromRingToneFolder) {
    const auto& root = paths::DataRoot();
    if (!fromRingToneFolder) return root / "Contents" / "Resources" / name;
    if (auto user = paths::UserRingToneDir()) {
        std::error_code ec;
        // The non-throwing overload makes any error count as an absent user file.
        if (std::filesystem::is_regular_file(*user / name, ec)) return *user / name;
    }
    return root / "Contents" / "RingTone" / name;
}

}  // namespace telvaro::audio
