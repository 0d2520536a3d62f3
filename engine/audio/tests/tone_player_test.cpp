// The tone player against a private PulseAudio daemon: the engine's own tones, replaying by the
// delegate, files that cannot play, file formats, the built-in output and a bounded stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <QTimer>

#include <fstream>
#include <future>
#include <thread>

#include "telvaro/engine/audio/audio_device_list.h"
#include "telvaro/engine/audio/nsound.h"
#include "telvaro/testkit/sound_server.h"

// Each test program defines this flag once; this one sets it true, where the no-server program
// sets it false.
extern const bool kWantSoundServer = true;

namespace telvaro::audiotest {
namespace {

// The tests open call.wav, sit_disconnected.wav and ringTone.wav from this folder in the build
// tree.
const fs::path kResources = fs::path(TELVARO_BINARY_DIR) / "share/telvaro/Contents/Resources";

// Replays after `delay` as the engine owner does, counting the ends it was told of.
class Replayer final : public NSoundDelegate {
  public:
    // A delay of 0 or less only counts the end and never replays.
    explicit Replayer(int delayMs) : delayMs_(delayMs) {}
    void didFinishPlaying(NSound* sound) override {
        ++finished;
        // The replay is queued on this thread's Qt event loop, so it happens only while events are
        // pumped, as RecordPumping does. The raw pointer assumes the sound outlives the timer.
        if (delayMs_ > 0) QTimer::singleShot(delayMs_, [sound] { sound->play(); });
    }
    int finished = 0;

  private:
    int delayMs_;
};

// Tone present in each 100 ms block of a recording.
std::vector<bool> ToneBlocks(const Samples& s, double freq) {
    std::vector<bool> on;
    for (size_t i = 0; i + 800 <= s.size(); i += 800) {
        // 800 samples make the 100 ms block at 8 kHz. A block counts only when it is loud enough
        // and mostly the given frequency. A trailing partial block is dropped.
        on.push_back(Rms(s, i, 800) > 0.05 && ToneShare(s, freq, i, 800) > 0.8);
    }
    return on;
}

// Records `source` while pumping Qt events (the player's end arrives on this thread).
Samples RecordPumping(const std::string& source, double seconds) {
    // Recording runs on its own thread so that this thread can pump Qt events. The references stay
    // valid because get() is called before returning.
    auto rec = std::async(std::launch::async, [&] { return Record(source, seconds); });
    // The wait allows 5 s beyond the recording itself: for 7.0 s that is 12000 ms.
    Pump([&] { return rec.wait_for(0s) == std::future_status::ready; },
         std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 5000));
    return rec.get();
}

class TonePlayerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Unloads only the sinks that Sink loaded, so each test starts with just the server's own
        // devices.
        for (int m : modules_) Server().UnloadModule(m);
    }
    uint32_t Sink(const std::string& name, const std::string& description = "") {
        std::vector<std::string> args{"module-null-sink", "sink_name=" + name};
        if (!description.empty()) {
            // The quotes keep descriptions with spaces, such as "Built-in Audio Analog Stereo", in
            // one property value.
            args.push_back("sink_properties='device.description=\"" + description + "\"'");
        }
        int m = Server().LoadModule(args);
        EXPECT_GE(m, 0);
        if (m >= 0) modules_.push_back(m);
        // The id is returned even when loading failed; the failure shows only through the EXPECT
        // above.
        return AudioDeviceId(name);
    }
    fs::path Sox(const std::string& name, const std::vector<std::string>& args) {
        fs::path file = Server().dir() / name;
        // sox -n [format options] FILE synth ...: the file goes before the effects.
        std::vector<std::string> argv{"sox", "-n"};
        size_t effects = 0;
        while (effects < args.size() && args[effects] != "synth") ++effects;
        argv.insert(argv.end(), args.begin(), args.begin() + effects);
        argv.push_back(file.string());
        // Example: {"-r","8000","synth","0.5"} becomes sox -n -r 8000 FILE synth 0.5.
        argv.insert(argv.end(), args.begin() + effects, args.end());
        EXPECT_EQ(testkit::RunCommand(argv), 0) << name;
        return file;
    }
    std::vector<int> modules_;
};

TEST_F(TonePlayerTest, RingBackRepeatsWithItsDelayUntilStopped) {
    uint32_t out = Sink("ear");
    auto sound = NSound::initWithContentsOfFile((kResources / "call.wav").string(), out);
    ASSERT_NE(sound, nullptr);
    // call.wav is 4 s long: 1 s of tone and 3 s of silence. With a 1 s delay it restarts every 5
    // s. Within 7 s the first play ends at about 4 s, and the replay starts at about 5 s but
    // cannot end, so exactly one end is counted.
    Replayer replayer(1000);
    sound->setDelegate(&replayer);
    ASSERT_TRUE(sound->play());
    Samples heard = RecordPumping("ear.monitor", 7.0);
    EXPECT_EQ(replayer.finished, 1);

    // 1 s of 425 Hz, then 3 s of silence in the file and 1 s of delay: on again 5 s later.
    std::vector<bool> on = ToneBlocks(heard, 425);
    // 7 s gives 70 blocks; 65 leaves slack for start-up.
    ASSERT_GE(on.size(), 65u);
    size_t first = 0;
    while (first < on.size() && !on[first]) ++first;
    ASSERT_LT(first, 10u) << "the tone started late";
    size_t len = 0;
    while (first + len < on.size() && on[first + len]) ++len;
    // 10 blocks of 100 ms make the 1 s tone.
    EXPECT_NEAR(double(len), 10, 2) << "on for about 1 s";
    size_t again = first + len;
    while (again < on.size() && !on[again]) ++again;
    // 50 blocks from one start to the next are the 5 s period.
    EXPECT_NEAR(double(again - first), 50, 3) << "replayed after 5 s";

    sound->stop();
    EXPECT_FALSE(sound->isPlaying());
    Samples after = RecordPumping("ear.monitor", 1.0);
    EXPECT_LT(Rms(after), 0.01) << "silent once stopped";
    // After stop, the count stays 1: the test expects stopping not to report an end to the
    // delegate.
    EXPECT_EQ(replayer.finished, 1);
}

TEST_F(TonePlayerTest, StatusToneWithoutDelayPlaysOnce) {
    uint32_t out = Sink("ear");
    auto sound =
        NSound::initWithContentsOfFile((kResources / "sit_disconnected.wav").string(), out);
    ASSERT_NE(sound, nullptr);
    EXPECT_TRUE(sound->isPlaying()) << "before the first play";
    // With no replay, one end is reported and the sound is no longer playing afterwards.
    Replayer once(0);
    sound->setDelegate(&once);
    ASSERT_TRUE(sound->play());
    Samples heard = RecordPumping("ear.monitor", 2.0);
    EXPECT_EQ(once.finished, 1);
    EXPECT_FALSE(sound->isPlaying());

    // Three rising tones of about 330 ms, in order, then nothing.
    std::vector<size_t> starts;
    // Each search starts from the beginning in 80-sample steps (10 ms at 8 kHz) with 400-sample
    // (50 ms) windows, so the order of the starts is checked, not assumed.
    for (double f : {913.8, 1370.6, 1776.7}) {
        size_t i = 0;
        while (i + 400 <= heard.size() &&
               !(Rms(heard, i, 400) > 0.05 && ToneShare(heard, f, i, 400) > 0.8)) {
            i += 80;
        }
        starts.push_back(i);
    }
    ASSERT_LT(starts[2], heard.size()) << "all three tones heard";
    // Dividing by 8 turns samples at 8 kHz into ms: 2640 samples are 330 ms.
    EXPECT_NEAR(double(starts[1] - starts[0]) / 8, 330, 40);
    EXPECT_NEAR(double(starts[2] - starts[1]) / 8, 330, 40);
    // 4000 samples is 500 ms after the third tone began, past its roughly 330 ms.
    EXPECT_LT(Rms(heard, starts[2] + 4000), 0.01) << "silent after";

    // Stopping a tone that has ended returns at once.
    sound->stop();
    EXPECT_FALSE(sound->isPlaying());
}

TEST_F(TonePlayerTest, FilesThatCannotPlayGiveNoPlayer) {
    fs::path dir = Server().dir();
    std::ofstream(dir / "empty.wav").close();
    std::ofstream(dir / "garbage.wav") << std::string(5000, '\x7f');
    fs::path header =
        Sox("header.wav", {"-r", "8000", "-c", "1", "-b", "16", "synth", "0.5", "sine", "1000"});
    // 44 bytes is the length of a canonical PCM WAV header, so no samples remain.
    fs::resize_file(header, 44);  // a header promising no audio
    struct Case {
        const char* what;
        fs::path path;
    } cases[] = {{"missing", dir / "none.wav"},
                 {"empty", dir / "empty.wav"},
                 {"garbage", dir / "garbage.wav"},
                 {"no audio", header},
                 {"a folder", dir}};
    for (const auto& c : cases) {
        // A fresh capture for each case keeps one case's error line from satisfying the next.
        LogCapture log;
        EXPECT_EQ(NSound::initWithContentsOfFile(c.path.string(), 0), nullptr) << c.what;
        EXPECT_TRUE(log.Has("Error: ")) << c.what;
    }
}

TEST_F(TonePlayerTest, SoxFilesOfEachKindPlay) {
    uint32_t out = Sink("ear");
    struct Case {
        const char* name;
        std::vector<std::string> format;
    } cases[] = {
        {"s16.wav", {"-r", "8000", "-c", "1", "-b", "16"}},
        {"stereo.aiff", {"-r", "44100", "-c", "2", "-b", "16"}},
        // Float samples read as integers are near zero unless scaled.
        {"float.wav", {"-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32"}},
        {"u8.wav", {"-r", "11025", "-c", "1", "-b", "8"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.format;
        // The synth effects are appended after the format options, so Sox places the file before
        // them. vol 0.5 gives a sine whose RMS is about 0.35, above the 0.2 check.
        for (const char* a : {"synth", "1.5", "sine", "1000", "vol", "0.5"}) args.push_back(a);
        fs::path file = Sox(c.name, args);
        auto sound = NSound::initWithContentsOfFile(file.string(), out);
        ASSERT_NE(sound, nullptr) << c.name;
        ASSERT_TRUE(sound->play());
        std::this_thread::sleep_for(200ms);
        Samples heard = Record("ear.monitor", 1.0);
        EXPECT_GT(ToneShare(heard, 1000), 0.9) << c.name;
        EXPECT_GT(Rms(heard), 0.2) << c.name;
        // Stopping before the next case keeps a single tone in the sink.
        sound->stop();
    }
}

TEST_F(TonePlayerTest, LongFilePlaysWhileBeingRead) {
    uint32_t out = Sink("ear");
    // 12 s at 48 kHz stereo: over 2 MiB, so it is not held in memory.
    fs::path file = Sox("long.wav", {"-r", "48000", "-c", "2", "-b", "16", "synth", "12", "sine",
                                     "1000", "vol", "0.5"});
    // 12 s × 48000 × 2 channels × 2 bytes = 2,304,000 bytes, above 2u << 20 = 2,097,152.
    ASSERT_GT(fs::file_size(file), 2u << 20);
    auto sound = NSound::initWithContentsOfFile(file.string(), out);
    ASSERT_NE(sound, nullptr);
    ASSERT_TRUE(sound->play());
    std::this_thread::sleep_for(200ms);
    Samples heard = Record("ear.monitor", 1.5);
    EXPECT_GT(ToneShare(heard, 1000), 0.9);
    EXPECT_GT(Rms(heard), 0.2);
    sound->stop();
}

TEST_F(TonePlayerTest, OutputZeroMeansTheBuiltInDevice) {
    // With no output named "Built-in", the last one listed.
    uint32_t last = Sink("usb_headset", "USB Headset");
    // Only usb_headset has been added here, so it is the last output listed.
    EXPECT_EQ(NSound::BuiltInDeviceID(), last);
    uint32_t builtIn = Sink("builtin", "Built-in Audio Analog Stereo");
    Sink("hdmi", "HDMI Output");
    // The built-in one wins even though hdmi is listed after it.
    EXPECT_EQ(NSound::BuiltInDeviceID(), builtIn);

    auto sound = NSound::initWithContentsOfFile((kResources / "ringTone.wav").string(), 0);
    ASSERT_NE(sound, nullptr);
    ASSERT_TRUE(sound->play());
    Samples heard = RecordPumping("builtin.monitor", 1.0);
    EXPECT_GT(Rms(heard), 0.05) << "the ring tone sounds on the built-in output";
    // Output 0 must reach only the built-in sink, so hdmi stays silent.
    EXPECT_LT(Rms(RecordPumping("hdmi.monitor", 0.3)), 0.01);
    sound->stop();
}

TEST_F(TonePlayerTest, VanishedOutputFallsBackToTheDefault) {
    LogCapture log;
    uint32_t gone = AudioDeviceId("unplugged_headset");
    // This sink is never loaded, so the id names no device.
    auto sound = NSound::initWithContentsOfFile((kResources / "call.wav").string(), gone);
    ASSERT_NE(sound, nullptr);
    EXPECT_TRUE(log.Has("deviceID:" + std::to_string(gone)));
    ASSERT_TRUE(sound->play());
    // 0.8 s gives 8 blocks; at least 4 must carry the 425 Hz tone.
    std::vector<bool> on = ToneBlocks(RecordPumping("null_out.monitor", 0.8), 425);
    EXPECT_GE(std::count(on.begin(), on.end(), true), 4);
    sound->stop();
}

TEST_F(TonePlayerTest, StopDoesNotWaitForAStalledServer) {
    uint32_t out = Sink("ear");
    auto sound = NSound::initWithContentsOfFile((kResources / "call.wav").string(), out);
    ASSERT_NE(sound, nullptr);
    ASSERT_TRUE(sound->play());
    std::this_thread::sleep_for(200ms);
    // SIGSTOP freezes the server. stop() runs on another thread so that a hang shows up as the 5 s
    // timeout.
    ASSERT_EQ(kill(Server().pid(), SIGSTOP), 0);
    auto stopped = std::async(std::launch::async, [&] { sound->stop(); });
    bool returned = stopped.wait_for(5s) == std::future_status::ready;
    // The server is resumed before the check, so teardown can reach it even when stop hung.
    kill(Server().pid(), SIGCONT);
    EXPECT_TRUE(returned);
    // Waiting keeps the lambda's reference to sound from outliving this scope.
    stopped.wait();
    EXPECT_FALSE(sound->isPlaying());
}

}  // namespace
}  // namespace telvaro::audiotest
