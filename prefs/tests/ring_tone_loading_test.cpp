// libsndfile and its codec libraries are mapped by the first check of a ring tone, not at start.
#include <gtest/gtest.h>

#include <QString>
#include <fstream>

#include "telvaro/prefs/ring_tone.h"
#include "telvaro/testkit/testkit.h"

namespace {

using telvaro::testkit::Mapped;

TEST(RingToneLoading, SoundFileLibraryComesWithTheFirstCheck) {
    EXPECT_FALSE(Mapped("libsndfile.so")) << "at start";
    telvaro::testkit::TempDir dir{"telvaro-ring"};
    const auto text = dir / "notes.wav";
    std::ofstream(text) << "not a sound";
    EXPECT_FALSE(telvaro::prefs::CheckSoundFile(QString::fromStdString(text.string())).isEmpty());
    EXPECT_TRUE(Mapped("libsndfile.so")) << "after a check";
}

}  // namespace
