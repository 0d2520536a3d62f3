#include "telvaro/engine/audio/sound_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "telvaro/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using telvaro::audio::SoundFilePath;

TEST(SoundFiles, UserRingTonesComeFirstThenTheDataRoot) {
    telvaro::testkit::TempDir dir;
    fs::path root = dir / "root";
    fs::create_directories(root / "Contents/RingTone");
    fs::create_directories(root / "Contents/Resources");
    std::ofstream(root / "Contents/RingTone/bells.wav") << "x";
    std::ofstream(root / "Contents/RingTone/mine.wav") << "x";
    // The data root is looked up once per process, so it is set before the first lookup.
    setenv("TELVARO_DATA_DIR", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    fs::create_directories(dir / "data/telvaro/RingTone");
    std::ofstream(dir / "data/telvaro/RingTone/mine.wav") << "x";

    EXPECT_EQ(SoundFilePath("call.wav", false), root / "Contents/Resources/call.wav");
    EXPECT_EQ(SoundFilePath("bells.wav", true), root / "Contents/RingTone/bells.wav");
    EXPECT_EQ(SoundFilePath("mine.wav", true), dir / "data/telvaro/RingTone/mine.wav");
    // A tone that is nowhere still gets a path; opening it fails and nothing plays.
    EXPECT_EQ(SoundFilePath("gone.wav", true), root / "Contents/RingTone/gone.wav");
}

}  // namespace
