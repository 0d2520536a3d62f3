/*
 * Tests how the data root is found and how the XDG user folders are resolved and created. TempDir
 * makes a unique directory and removes it with its contents. ScopedEnv sets or unsets an
 * environment variable and restores it at the end of its scope. MakeBundle creates the bare
 * "Contents/Resources" tree that marks a data root.
 */
#include "telvaro/platform/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace telvaro::paths;

namespace {

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "telvaro-paths-XXXXXX").string();
        // mkdtemp replaces "XXXXXX" in the buffer itself, so the name comes from the modified
        // string.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps removal failures from throwing in a destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value unsets the variable instead of setting it.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
    return st.st_mode & 07777;
}

void MakeBundle(const fs::path& root) {
    fs::create_directories(root / "Contents" / "Resources");
}

}  // namespace

TEST(DataRoot, FoundBesideTheExecutableThenInstalledThenNone) {
    TempDir t;
    fs::path prefix = t.path() / "prefix";
    fs::path installed = t.path() / "installed";
    fs::create_directories(prefix / "bin");

    // Nothing exists yet, so the result is empty. After that, the installed tree is found. The
    // prefix's share/telvaro next to bin then wins over it, an empty override is ignored, and a
    // non-empty override is returned without being checked.
    EXPECT_TRUE(FindDataRoot(prefix / "bin", nullptr, installed).empty());
    MakeBundle(installed);
    EXPECT_EQ(FindDataRoot(prefix / "bin", nullptr, installed), installed);
    MakeBundle(prefix / "share" / "telvaro");
    EXPECT_EQ(FindDataRoot(prefix / "bin", "", installed), prefix / "share" / "telvaro");
    EXPECT_EQ(FindDataRoot(prefix / "bin", "/elsewhere", installed), fs::path("/elsewhere"));
}

TEST(DataRoot, ThisProgramFindsTheStagedBuildTree) {
    fs::path staged = fs::path(TELVARO_BINARY_DIR) / "share" / "telvaro";
    EXPECT_TRUE(fs::is_directory(staged / "Contents" / "Resources"));
    EXPECT_TRUE(fs::is_directory(staged / "Contents" / "Skins"));
    EXPECT_TRUE(fs::is_directory(staged / "Contents" / "RingTone"));
    if (!std::getenv("TELVARO_DATA_DIR")) {
        // Both sides are made weakly canonical, so symlinks or ".." in the build path do not make
        // equal roots compare different.
        EXPECT_EQ(fs::weakly_canonical(DataRoot()), fs::weakly_canonical(staged));
    }
}

TEST(DataRoot, InstallPutsTheTreeUnderThePrefix) {
    TempDir t;
    // Staged: the install also writes files meant for /etc.
    std::string cmd = "DESTDIR='" + t.path().string() + "' cmake --install '" +
                      std::string(TELVARO_BINARY_DIR) + "' --prefix /usr >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const fs::path prefix = t.path() / "usr";
    fs::path root = prefix / "share" / "telvaro";
    EXPECT_TRUE(fs::is_directory(root / "Contents" / "Resources"));
    fs::create_directories(prefix / "bin");
    // The installed path does not exist, so only the lookup relative to the prefix's bin can find
    // the root.
    EXPECT_EQ(FindDataRoot(prefix / "bin", nullptr, "/nonexistent"), root);
}

TEST(UserFolders, FollowXdgVariablesAndTheirDefaults) {
    TempDir t;
    ScopedEnv home("HOME", t.path().c_str());
    {
        ScopedEnv c("XDG_CONFIG_HOME", nullptr), d("XDG_DATA_HOME", nullptr),
            s("XDG_STATE_HOME", "relative/is/ignored");
        EXPECT_EQ(ConfigHome(), t.path() / ".config");
        EXPECT_EQ(DataHome(), t.path() / ".local/share");
        EXPECT_EQ(StateHome(), t.path() / ".local/state");
    }
    ScopedEnv c("XDG_CONFIG_HOME", (t.path() / "cfg").c_str());
    ScopedEnv d("XDG_DATA_HOME", (t.path() / "data").c_str());
    ScopedEnv s("XDG_STATE_HOME", (t.path() / "state").c_str());
    // Configuration and data folders use "Dravik", skins and ring tones use "telvaro", and state
    // uses "Telvaro".
    EXPECT_EQ(PrefsDir(), t.path() / "cfg" / "Dravik");
    EXPECT_EQ(AppDataDir(), t.path() / "data" / "Dravik");
    EXPECT_EQ(UserSkinsDir(), t.path() / "data" / "telvaro" / "Skins");
    EXPECT_EQ(UserRingToneDir(), t.path() / "data" / "telvaro" / "RingTone");
    EXPECT_EQ(StateDir(), t.path() / "state" / "Telvaro");
    // The folders are created with mode 0700, including the intermediate "cfg" folder.
    for (const char* sub :
         {"cfg", "cfg/Dravik", "data/Dravik", "data/telvaro/Skins", "state/Telvaro"})
        EXPECT_EQ(ModeOf(t.path() / sub), 0700u) << sub;
}

TEST(UserFolders, AFileInTheWayIsAnErrorNotACrash) {
    TempDir t;
    ScopedEnv c("XDG_CONFIG_HOME", (t.path() / "cfg").c_str());
    fs::create_directories(t.path() / "cfg");
    {
        // A regular file sits where the "Dravik" folder must be created.
        std::FILE* f = std::fopen((t.path() / "cfg" / "Dravik").c_str(), "w");
        std::fclose(f);
    }
    EXPECT_EQ(PrefsDir(), std::nullopt);
    // An empty path is refused.
    EXPECT_FALSE(EnsurePrivateDir(""));
}
