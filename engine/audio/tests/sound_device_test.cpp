// The sound device against a private PulseAudio daemon: audio through both pipes on the chosen
// devices, mute, the device list and its change notice, and the fall-back to the default device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <thread>

#include "telvaro/engine/audio/audio_device_list.h"
#include "telvaro/engine/audio/audio_pipes.h"
#include "telvaro/engine/audio/sound_device.h"
#include "telvaro/testkit/sound_server.h"

extern const bool kWantSoundServer = true;

namespace telvaro::audiotest {
namespace {

constexpr double kAmp = 0.5;

// Keeps the playback pipe topped up with a 1 kHz tone while alive, so the output never runs dry.
class PipeFeeder {
  public:
    PipeFeeder() : tone_(Sine(1000, 1.0, kAmp)), thread_([this] { Run(); }) {}
    ~PipeFeeder() {
        stop_ = true;
        thread_.join();
    }

  private:
    void Run() {
        size_t pos = 0;
        while (!stop_) {
            // About 100 ms ahead, as a media stream with some jitter would be.
            int queued = 0;
            while (ioctl(playback_pipe[1], FIONREAD, &queued) == 0 && queued < 1600 &&
                   write(playback_pipe[1], tone_.data() + pos, 320) == 320) {
                pos = (pos + 160) % tone_.size();
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    Samples tone_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Samples ReadCapture(double seconds) {
    Samples out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    int16_t buf[2048];
    while (std::chrono::steady_clock::now() < end) {
        ssize_t n = read(capture_pipe[0], buf, sizeof buf);
        if (n > 0) out.insert(out.end(), buf, buf + n / 2);
        std::this_thread::sleep_for(10ms);
    }
    return out;
}

void DrainCapture() {
    int16_t buf[2048];
    while (read(capture_pipe[0], buf, sizeof buf) > 0) {
    }
}

// The tone heard on `source`: 1 kHz at the level written.
void ExpectTone(const Samples& s, const std::string& what) {
    ASSERT_GT(s.size(), 4000u) << what;
    EXPECT_GT(ToneShare(s, 1000), 0.9) << what;
    double rms = Rms(s);
    EXPECT_NEAR(rms, kAmp / std::sqrt(2.0), 0.1) << what;
}

void ExpectSilence(const Samples& s, const std::string& what) {
    EXPECT_LT(Rms(s), 0.01) << what;
}

class SoundDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(audio::OpenAudioPipes(), 0); }
    void TearDown() override {
        audio::CloseAudioPipes();
        for (int m : modules_) Server().UnloadModule(m);
    }
    int Load(const std::vector<std::string>& args) {
        int m = Server().LoadModule(args);
        EXPECT_GE(m, 0);
        if (m >= 0) modules_.push_back(m);
        return m;
    }
    int NullSink(const std::string& name, const std::string& description) {
        return Load({"module-null-sink", "sink_name=" + name,
                     "sink_properties=device.description=" + description});
    }
    std::vector<int> modules_;
};

TEST_F(SoundDeviceTest, PipesNeverBlock) {
    for (int* p : {capture_pipe, playback_pipe}) {
        EXPECT_EQ(fcntl(p[0], F_GETPIPE_SZ), p == capture_pipe ? audio::kCapturePipeKernelBytes
                                                               : audio::kAudioPipeKernelBytes);
        for (int end = 0; end < 2; ++end) EXPECT_TRUE(fcntl(p[end], F_GETFL) & O_NONBLOCK);
        char buf[320] = {};
        while (write(p[1], buf, sizeof buf) == sizeof buf) {
        }
        EXPECT_EQ(errno, EAGAIN);
        while (read(p[0], buf, sizeof buf) > 0) {
        }
        EXPECT_EQ(errno, EAGAIN);
    }
}

// Between calls nobody reads the capture pipe and a stalled media stream may stuff the playback
// pipe: the capture pipe stops taking audio once about a second waits, the playback pipe holds
// no more than 256 ms.
TEST_F(SoundDeviceTest, PipesBoundTheirBacklog) {
    SoundDevice dev;
    dev.TestDefaultAU(0, 0);
    std::this_thread::sleep_for(1600ms);
    int queued = 0;
    ASSERT_EQ(ioctl(capture_pipe[0], FIONREAD, &queued), 0);
    EXPECT_GT(queued, audio::kCaptureBacklogBytes / 2);
    // The bound, and the one delivery (20 ms here) that began below it.
    EXPECT_LE(queued, audio::kCaptureBacklogBytes + 640);

    Samples recorded;
    std::thread recorder([&] { recorded = Record("null_out.monitor", 1.5); });
    std::this_thread::sleep_for(400ms);
    Samples tone = Sine(1000, 1.0, kAmp);
    size_t written = 0;
    while (write(playback_pipe[1], tone.data() + written / 2, 320) == 320) written += 320;
    recorder.join();
    EXPECT_GT(written, static_cast<size_t>(audio::kAudioPipeBytes)) << "the kernel holds more";
    size_t toneBlocks = 0;
    for (size_t i = 0; i + 80 <= recorded.size(); i += 80) {
        if (Rms(recorded, i, 80) > 0.2) ++toneBlocks;
    }
    // 10 ms blocks: about 256 ms of the tone played, the older rest was skipped.
    EXPECT_GE(toneBlocks, 20u);
    EXPECT_LE(toneBlocks, 28u);
}

TEST_F(SoundDeviceTest, PlaybackPipeSoundsOnTheChosenOutput) {
    NullSink("spk", "Speaker");
    SoundDevice dev;
    dev.TestDefaultAU(0, AudioDeviceId("spk"));
    PipeFeeder feeder;
    std::this_thread::sleep_for(300ms);
    ExpectTone(Record("spk.monitor", 1.0), "chosen sink");
    ExpectSilence(Record("null_out.monitor", 0.5), "default sink");
}

TEST_F(SoundDeviceTest, ChosenInputFillsTheCapturePipeUntilMuted) {
    // A microphone that hears whatever is played into the sink "room".
    NullSink("room", "Room");
    Load({"module-remap-source", "master=room.monitor", "source_name=mic",
          "source_properties=device.description=Mic"});
    SoundDevice dev;
    dev.TestDefaultAU(AudioDeviceId("mic"), 0);
    Speaker speaker("room", 1000, kAmp);
    // The remapped source takes a moment to deliver its first block.
    ASSERT_TRUE(testkit::WaitFor(
        [] {
            int q = 0;
            return ioctl(capture_pipe[0], FIONREAD, &q) == 0 && q > 0;
        },
        5000ms));
    DrainCapture();
    ExpectTone(ReadCapture(1.0), "capture");

    dev.SetMute(true);
    std::this_thread::sleep_for(100ms);
    DrainCapture();
    EXPECT_TRUE(ReadCapture(0.5).empty()) << "muted";

    dev.SetMute(false);
    ExpectTone(ReadCapture(1.0), "unmuted");
}

TEST_F(SoundDeviceTest, DeviceListNamesTheDevicesWithStableIds) {
    NullSink("spk", "Speaker");
    auto outputs = NAudioDeviceList::GetDeviceList(false);
    auto inputs = NAudioDeviceList::GetDeviceList(true);
    auto find = [](const std::vector<NAudioDevice>& list, const std::string& name) {
        for (const auto& d : list) {
            if (d.Id() == AudioDeviceId(name)) return &d;
        }
        return static_cast<const NAudioDevice*>(nullptr);
    };
    const NAudioDevice* spk = find(outputs, "spk");
    ASSERT_NE(spk, nullptr);
    EXPECT_EQ(spk->Name(), "Speaker");
    EXPECT_FALSE(spk->Default());
    EXPECT_GE(spk->CountChannels(), 1);
    ASSERT_NE(find(outputs, "null_out"), nullptr);
    EXPECT_TRUE(find(outputs, "null_out")->Default());
    ASSERT_NE(find(inputs, "null_in"), nullptr);
    EXPECT_TRUE(find(inputs, "null_in")->Default());
    // Monitors of outputs are not microphones.
    std::string sources;
    ASSERT_EQ(Server().Pactl({"list", "short", "sources"}, &sources), 0);
    size_t monitors = 0;
    std::regex monitor(R"(\s(\S+\.monitor)\s)");
    for (std::sregex_iterator it(sources.begin(), sources.end(), monitor), end; it != end;
         ++it, ++monitors) {
        EXPECT_EQ(find(inputs, (*it)[1].str()), nullptr) << (*it)[1].str();
    }
    EXPECT_GE(monitors, 2u);
    EXPECT_EQ(inputs.size(), 1u);

    // Ids are a function of the server's name alone: the same in a fresh list, never 0, and
    // positive as a stored int.
    auto again = NAudioDeviceList::GetDeviceList(false);
    ASSERT_EQ(again.size(), outputs.size());
    for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].Id(), outputs[i].Id());
    for (const auto& d : outputs) {
        EXPECT_NE(d.Id(), 0u);
        EXPECT_GT(static_cast<int32_t>(d.Id()), 0);
    }
}

TEST_F(SoundDeviceTest, DevicesComingAndGoingRaiseTheNotice) {
    SoundDevice dev;
    std::atomic<int> notices{0};
    dev.SetDeviceListHandler([&] { ++notices; });
    Pump([] { return false; }, 200ms);
    notices = 0;
    int m = Server().LoadModule({"module-null-sink", "sink_name=plugged"});
    ASSERT_GE(m, 0);
    EXPECT_TRUE(Pump([&] { return notices > 0; }, 5000ms)) << "plugged in";
    Pump([] { return false; }, 200ms);
    notices = 0;
    ASSERT_TRUE(Server().UnloadModule(m));
    EXPECT_TRUE(Pump([&] { return notices > 0; }, 5000ms)) << "unplugged";
}

TEST_F(SoundDeviceTest, UnknownDeviceFallsBackToTheDefaultWithALogLine) {
    LogCapture log;
    SoundDevice dev;
    uint32_t gone = AudioDeviceId("no_such_sink");
    dev.TestDefaultAU(0, gone);
    EXPECT_TRUE(log.Has("deviceID:" + std::to_string(gone))) << "output";
    EXPECT_LT(dev.SetInputDeviceAsCurrent(AudioDeviceId("no_such_source")), 0);
    EXPECT_TRUE(log.Has("deviceID: " + std::to_string(AudioDeviceId("no_such_source")))) << "input";
    PipeFeeder feeder;
    std::this_thread::sleep_for(300ms);
    ExpectTone(Record("null_out.monitor", 1.0), "default sink");
}

TEST_F(SoundDeviceTest, ChosenOutputUnpluggedMidCallFallsBackToTheDefault) {
    int headset = Server().LoadModule({"module-null-sink", "sink_name=headset"});
    ASSERT_GE(headset, 0);
    LogCapture log;
    SoundDevice dev;
    dev.TestDefaultAU(0, AudioDeviceId("headset"));
    PipeFeeder feeder;
    std::this_thread::sleep_for(300ms);
    ExpectTone(Record("headset.monitor", 0.7), "headset");
    ASSERT_TRUE(Server().UnloadModule(headset));
    EXPECT_TRUE(Pump(
        [&] { return log.Has("deviceID:" + std::to_string(AudioDeviceId("headset"))); }, 3000ms));
    std::this_thread::sleep_for(300ms);
    ExpectTone(Record("null_out.monitor", 1.0), "default sink after unplugging");
}

TEST_F(SoundDeviceTest, StreamKilledByTheServerIsReopened) {
    LogCapture log;
    SoundDevice dev;
    dev.TestDefaultAU(0, 0);
    PipeFeeder feeder;
    std::string list;
    ASSERT_EQ(Server().Pactl({"list", "sink-inputs"}, &list), 0);
    // The block of our playback stream: "Sink Input #N" ... media.name = "Telvaro playback".
    std::smatch m;
    std::regex ours(R"(Sink Input #(\d+)[^#]*media\.name = "Telvaro playback")");
    ASSERT_TRUE(std::regex_search(list, m, ours)) << list;
    ASSERT_EQ(Server().Pacmd({"kill-sink-input", m[1].str()}), 0);
    EXPECT_TRUE(Pump([&] { return log.Has("SetupAudioDevices"); }, 3000ms));
    std::this_thread::sleep_for(500ms);
    ExpectTone(Record("null_out.monitor", 1.0), "after the kill");
}

}  // namespace
}  // namespace telvaro::audiotest
