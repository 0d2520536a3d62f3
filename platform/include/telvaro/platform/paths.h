// Where Telvaro finds its read-only data and keeps the user's files.
//
// The data root mirrors an application bundle: <root>/Contents/Resources, Contents/Skins and
// Contents/RingTone. An installed program finds it at <prefix>/share/telvaro, a program run from
// the build tree at <build>/share/telvaro; TELVARO_DATA_DIR overrides both.
#pragma once

#include <filesystem>
#include <optional>

namespace telvaro::paths {

namespace fs = std::filesystem;

// The data root for a program living in exeDir. `overrideDir` (TELVARO_DATA_DIR) wins when it
// is set and non-empty; then <exeDir>/../share/telvaro when it holds a Contents folder; then the
// compiled-in install location. Empty when none exists.
fs::path FindDataRoot(const fs::path& exeDir, const char* overrideDir,
                      const fs::path& installedRoot);

// The data root of this process (looked up once, then cached).
const fs::path& DataRoot();

// The folder of the running executable.
fs::path ExecutableDir();

// XDG base folders, with their defaults under $HOME when unset or not absolute.
fs::path ConfigHome();  // $XDG_CONFIG_HOME or ~/.config
fs::path DataHome();    // $XDG_DATA_HOME or ~/.local/share
fs::path StateHome();   // $XDG_STATE_HOME or ~/.local/state

// The user's own folders, created (with parents) as 0700 on first use; nullopt when the folder
// cannot be created.
std::optional<fs::path> PrefsDir();         // ConfigHome()/Dravik: the preferences file
std::optional<fs::path> AppDataDir();       // DataHome()/Dravik: the address book
std::optional<fs::path> UserSkinsDir();     // DataHome()/telvaro/Skins: skins the user installed
std::optional<fs::path> UserRingToneDir();  // DataHome()/telvaro/RingTone
std::optional<fs::path> StateDir();         // StateHome()/Telvaro: logs and crash reports

// Creates `dir` and its missing parents; the folders it creates get mode 0700. False when it
// cannot, or when `dir` exists and is not a folder.
bool EnsurePrivateDir(const fs::path& dir);

}  // namespace telvaro::paths
