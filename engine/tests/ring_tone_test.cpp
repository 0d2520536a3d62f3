// The ring tone as the engine owner plays it, heard on a private PulseAudio daemon: the user's own
// tone, and the built-in tone in place of an own tone that does not open.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "telvaro/engine/phone.h"
#include "telvaro/testkit/sound_server.h"

extern const bool kWantSoundServer = true;

namespace telvaro::audiotest {
namespace {

Samples RecordPumping(const std::string& source, double seconds) {
    auto rec = std::async(std::launch::async, [&] { return Record(source, seconds); });
    Pump([&] { return rec.wait_for(0s) == std::future_status::ready; },
         std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 5000));
    return rec.get();
}

TEST(RingTone, AnOwnToneThatDoesNotOpenRingsWithTheBuiltInOne) {
    // The data root is the build's (its ringTone.wav rings 440 Hz with 554 Hz); own tones live in
    // a folder of this test.
    setenv("TELVARO_DATA_DIR", (fs::path(TELVARO_BINARY_DIR) / "share/telvaro").c_str(), 1);
    testkit::TempDir data("telvaro-ring");
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const fs::path own = data / "telvaro/RingTone";
    fs::create_directories(own);
    std::ofstream(own / "broken.wav") << "not a sound file";
    // An own tone of 1000 Hz.
    {
        Samples tone = Sine(1000, 2.0, 0.5);
        std::ofstream f(own / "mine.raw", std::ios::binary);
        f.write(reinterpret_cast<const char*>(tone.data()),
                static_cast<std::streamsize>(tone.size() * sizeof(int16_t)));
    }
    ASSERT_EQ(
        testkit::RunCommand({"sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c",
                             "1", (own / "mine.raw").string(), (own / "mine.wav").string()}),
        0);

    NPhone phone;
    phone.PlayFile("mine.wav", 0, true, 0);
    Samples heard = RecordPumping("null_out.monitor", 1.0);
    EXPECT_GT(ToneShare(heard, 1000), 0.5);
    phone.StopPlayingFile();

    phone.PlayFile("broken.wav", 0, true, 0);
    heard = RecordPumping("null_out.monitor", 1.0);
    EXPECT_GT(Rms(heard), 0.02);
    EXPECT_GT(ToneShare(heard, 440) + ToneShare(heard, 554), 0.5);
    phone.StopPlayingFile();
}

}  // namespace
}  // namespace telvaro::audiotest
