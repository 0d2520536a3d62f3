/*
 * Works out the program's folders: the read-only data root, and per-user config, data and state
 * folders under the XDG base directories. Each per-user getter goes through EnsurePrivateDir,
 * which creates missing levels with mode 0700, and returns nullopt when that fails. DataRoot is
 * found once and cached.
 */
#include "telvaro/platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifndef TELVARO_INSTALLED_DATA_ROOT
#define TELVARO_INSTALLED_DATA_ROOT "/usr/local/share/telvaro"
#endif

namespace telvaro::paths {

namespace {

// A folder counts as a data root only when it holds a "Contents" subfolder.
bool HasContents(const fs::path& root) {
    std::error_code ec;
    return fs::is_directory(root / "Contents", ec);
}

fs::path HomeDir() {
    // Tries HOME, then the user's passwd entry, then "/".
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// XDG says a relative value is invalid and must be ignored.
fs::path XdgDir(const char* var, const char* fallbackUnderHome) {
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    return HomeDir() / fallbackUnderHome;
}

std::optional<fs::path> Private(fs::path dir) {
    if (!EnsurePrivateDir(dir)) return std::nullopt;
    return dir;
}

}  // namespace

fs::path FindDataRoot(const fs::path& exeDir, const char* overrideDir,
                      const fs::path& installedRoot) {
    // A non-empty override is returned without checking for Contents; otherwise
    // <exeDir>/../share/telvaro, then the installed root, then an empty path.
    if (overrideDir && *overrideDir) return fs::path(overrideDir);
    if (!exeDir.empty()) {
        fs::path beside = (exeDir / ".." / "share" / "telvaro").lexically_normal();
        if (HasContents(beside)) return beside;
    }
    if (HasContents(installedRoot)) return installedRoot;
    return {};
}

fs::path ExecutableDir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

const fs::path& DataRoot() {
    // Computed once per process, so later changes to TELVARO_DATA_DIR have no effect.
    static const fs::path root =
        FindDataRoot(ExecutableDir(), std::getenv("TELVARO_DATA_DIR"), TELVARO_INSTALLED_DATA_ROOT);
    return root;
}

fs::path ConfigHome() {
    return XdgDir("XDG_CONFIG_HOME", ".config");
}
fs::path DataHome() {
    return XdgDir("XDG_DATA_HOME", ".local/share");
}
fs::path StateHome() {
    return XdgDir("XDG_STATE_HOME", ".local/state");
}

std::optional<fs::path> PrefsDir() {
    return Private(ConfigHome() / "Dravik");
}
std::optional<fs::path> AppDataDir() {
    return Private(DataHome() / "Dravik");
}
std::optional<fs::path> UserSkinsDir() {
    return Private(DataHome() / "telvaro" / "Skins");
}
std::optional<fs::path> UserRingToneDir() {
    return Private(DataHome() / "telvaro" / "RingTone");
}
std::optional<fs::path> StateDir() {
    return Private(StateHome() / "Telvaro");
}

// True when dir is, or becomes, a directory; a non-directory already at that path gives false.
// Folders that already exist keep their mode, and only new ones get 0700.
bool EnsurePrivateDir(const fs::path& dir) {
    if (dir.empty()) return false;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    if (fs::exists(dir, ec)) return false;
    // Parents are created first; recursion stops at the root, whose parent_path equals itself.
    if (dir.has_parent_path() && dir.parent_path() != dir && !EnsurePrivateDir(dir.parent_path()))
        return false;
    // EEXIST from a concurrent create is accepted, and the final check confirms a directory is
    // there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return fs::is_directory(dir, ec);
}

}  // namespace telvaro::paths
