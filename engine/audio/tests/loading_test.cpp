// The sound server's client and libsndfile are mapped by the first sound, not by a phone that
// only idles. A program of its own, so that nothing else has loaded them first.
#include <gtest/gtest.h>

#include <string>

#include "telvaro/engine/audio/audio_device_list.h"
#include "telvaro/engine/audio/sound_device.h"
#include "telvaro/testkit/testkit.h"

namespace {

using telvaro::testkit::Mapped;

TEST(SoundLoading, SoundLibrariesComeWithTheFirstSound) {
    const std::string libraries[] = {"telvaro-audio.so", "libpulse.so", "libsndfile.so"};
    for (const auto& file : libraries) EXPECT_FALSE(Mapped(file)) << file << " at start";
    {
        // The engine's device, with its choices made, until a call or tone needs it.
        SoundDevice idle(SoundDevice::Connection::WhenNeeded);
        EXPECT_EQ(idle.SetInputDeviceAsCurrent(AudioDeviceId("some_source")), 0);
        idle.SetOutputDeviceAsCurrent(0);
        idle.SetMute(true);
        idle.StopStreams();
        EXPECT_FALSE(idle.StreamsRunning());
    }
    for (const auto& file : libraries) EXPECT_FALSE(Mapped(file)) << file << " while idle";
    SoundDevice::Prepare();
    for (const auto& file : libraries) EXPECT_TRUE(Mapped(file)) << file << " once a call rings";
}

}  // namespace
