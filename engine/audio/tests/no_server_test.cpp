// Without any sound server the engine's sound parts start, log and stay out of the way: nothing
// hangs, nothing crashes, the pipes stay usable and no player is made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "telvaro/engine/audio/audio_device_list.h"
#include "telvaro/engine/audio/audio_pipes.h"
#include "telvaro/engine/audio/nsound.h"
#include "telvaro/engine/audio/sound_device.h"
#include "telvaro/testkit/sound_server.h"

extern const bool kWantSoundServer = false;

namespace telvaro::audiotest {
namespace {

class NoSoundServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // A server address where nothing listens; the library must not start one either.
        setenv("PULSE_SERVER", ("unix:" + (dir_ / "nobody").string()).c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", dir_.path().c_str(), 1);
        setenv("HOME", dir_.path().c_str(), 1);
    }
    testkit::TempDir dir_{"telvaro-nosound"};
};

TEST_F(NoSoundServer, SoundDeviceLogsAndLeavesThePipesUsable) {
    LogCapture log;
    ASSERT_EQ(audio::OpenAudioPipes(), 0);
    {
        SoundDevice dev;
        dev.CreateDefaultAU();
        dev.SetupParameters();
        dev.TestDefaultAU(0, AudioDeviceId("some_sink"));
        EXPECT_TRUE(log.Has("SetupAudioDevices, line: 1, err:"));
        EXPECT_LT(dev.SetInputDeviceAsCurrent(0), 0);
        EXPECT_LT(dev.SetOutputDeviceAsCurrent(AudioDeviceId("some_sink")), 0);
        dev.SetMute(true);
        EXPECT_TRUE(dev.Mute());

        // The media side can still write (and lose) audio and finds no captured audio.
        char frame[320] = {};
        EXPECT_EQ(write(playback_pipe[1], frame, sizeof frame), 320);
        EXPECT_LT(read(capture_pipe[0], frame, sizeof frame), 0);
        dev.CloseDefaultAU();
        EXPECT_EQ(capture_pipe[0], -1);
        EXPECT_EQ(playback_pipe[1], -1);
    }
}

TEST_F(NoSoundServer, NoDevicesAndNoPlayer) {
    LogCapture log;
    EXPECT_TRUE(NAudioDeviceList::GetDeviceList(true).empty());
    EXPECT_TRUE(NAudioDeviceList::GetDeviceList(false).empty());
    EXPECT_EQ(NSound::BuiltInDeviceID(), 0u);
    fs::path tone = fs::path(TELVARO_BINARY_DIR) / "share/telvaro/Contents/Resources/call.wav";
    ASSERT_TRUE(fs::exists(tone));
    EXPECT_EQ(NSound::initWithContentsOfFile(tone.string(), 0), nullptr);
    EXPECT_TRUE(log.Has("Error: "));
}

}  // namespace
}  // namespace telvaro::audiotest
