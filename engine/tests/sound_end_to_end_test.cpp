// Sound only while it is wanted, end to end, against a private sound server: PulseAudio with null
// devices, or (built with TELVARO_PIPEWIRE) PipeWire with its Pulse server and WirePlumber on a
// private session bus, as a Debian desktop runs them. telvaro-engine calls baresip through
// kamailio; the engine owner runs in process for tones, device changes and a server that goes away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "telvaro/engine/audio/audio_device_list.h"
#include "telvaro/engine/audio/sound_device.h"
#include "telvaro/engine/phone.h"
#include "telvaro/testkit/engine_driver.h"
#include "telvaro/testkit/sound_server.h"
#include "telvaro/testkit/testkit_sip.h"

#ifdef TELVARO_PIPEWIRE
extern const bool kWantSoundServer = false;
#else
extern const bool kWantSoundServer = true;
#endif

namespace telvaro::audiotest {
namespace {

using testkit::Process;

// Our streams of one kind ("sink-inputs" or "source-outputs") that the server lists.
int OurStreams(const std::string& kind) {
    std::string list;
    if (Pactl({"list", kind}, &list) != 0) return -1;
    static const std::regex ours(R"(application\.name = "Telvaro")");
    return static_cast<int>(
        std::distance(std::sregex_iterator(list.begin(), list.end(), ours), {}));
}

bool StreamsBecome(int playback, int capture) {
    return testkit::WaitFor(
        [&] {
            return OurStreams("sink-inputs") == playback && OurStreams("source-outputs") == capture;
        },
        5000ms);
}

std::string Streams() {
    std::string a, b;
    Pactl({"list", "short", "sink-inputs"}, &a);
    Pactl({"list", "short", "source-outputs"}, &b);
    return "sink-inputs:\n" + a + "source-outputs:\n" + b;
}

#ifdef TELVARO_PIPEWIRE
// PipeWire, WirePlumber and pipewire-pulse on a session bus of their own; only the Pulse server
// is restarted by the tests.
class Server : public ::testing::Environment {
  public:
    void SetUp() override {
        fs::create_directories(dir_ / "run");
        chmod((dir_ / "run").c_str(), 0700);
        env_ = {{"HOME", dir_.path().string()},
                {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_STATE_HOME", (dir_ / "state").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "bus").string()},
                {"PULSE_SERVER", "unix:" + (dir_ / "run/pulse/native").string()}};
        for (auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
        bus_ = Start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                      "--address=" + env_["DBUS_SESSION_BUS_ADDRESS"]},
                     "dbus.log");
        ASSERT_TRUE(testkit::WaitFor([&] { return fs::exists(dir_ / "bus"); }, 5000ms));
        pipewire_ = Start({"pipewire"}, "pipewire.log");
        ASSERT_TRUE(testkit::WaitFor([&] { return fs::exists(dir_ / "run/pipewire-0"); }, 5000ms));
        wireplumber_ = Start({"wireplumber"}, "wireplumber.log");
        StartPulse();
    }
    void TearDown() override {
        pulse_.reset();
        wireplumber_.reset();
        pipewire_.reset();
        bus_.reset();
    }
    // The Pulse server goes away and comes back, without the devices loaded into it.
    void RestartPulse() {
        pulse_.reset();
        StartPulse();
    }
    std::string Logs() const {
        return testkit::ReadFile(dir_ / "pipewire.log") +
               testkit::ReadFile(dir_ / "wireplumber.log") + testkit::ReadFile(dir_ / "pulse.log");
    }
    void StartPulse() {
        pulse_ = Start({"pipewire-pulse"}, "pulse.log");
        ASSERT_TRUE(testkit::WaitFor([] { return Pactl({"info"}) == 0; }, 10000ms)) << Logs();
        // The devices of the PulseAudio set-up: a speaker and a silent microphone by default.
        ASSERT_GE(LoadModule({"module-null-sink", "sink_name=null_out"}), 0);
        ASSERT_GE(LoadModule({"module-null-sink", "sink_name=null_src"}), 0);
        ASSERT_GE(
            LoadModule({"module-remap-source", "master=null_src.monitor", "source_name=null_in"}),
            0);
        ASSERT_EQ(Pactl({"set-default-sink", "null_out"}), 0);
        ASSERT_EQ(Pactl({"set-default-source", "null_in"}), 0);
    }

  private:
    std::unique_ptr<Process> Start(std::vector<std::string> argv, const std::string& log) {
        return std::make_unique<Process>(std::move(argv),
                                         Process::Options{dir_.path(), dir_ / log, {}, env_});
    }
    testkit::TempDir dir_{"telvaro-pipewire"};
    std::map<std::string, std::string> env_;
    std::unique_ptr<Process> bus_, pipewire_, wireplumber_, pulse_;
};

Server* gPipeWire = nullptr;
const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(gPipeWire = new Server);

std::string ServerLog() {
    return gPipeWire->Logs();
}
#else
std::string ServerLog() {
    return testkit::ReadFile(audiotest::Server().dir() / "pulseaudio.log");
}
#endif

// 40 ms blocks among the first `count` samples that carry the tone at a level one can hear.
int ToneBlocks(const Samples& s, double freq, size_t count = SIZE_MAX) {
    int blocks = 0;
    for (size_t at = 0; at + 320 <= std::min(count, s.size()); at += 320)
        if (Rms(s, at, 320) > 0.03 && ToneShare(s, freq, at, 320) > 0.8) ++blocks;
    return blocks;
}

Samples ReadWav(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    Samples s;
    if (bytes.size() <= 44) return s;
    s.resize((bytes.size() - 44) / 2);
    std::memcpy(s.data(), bytes.data() + 44, s.size() * 2);
    return s;
}

std::string Blocks(const Samples& s, double freq) {
    std::string out = "\n";
    for (size_t at = 0; at + 320 <= s.size(); at += 320) {
        char b[40];
        std::snprintf(b, sizeof b, "%.2f/%.2f ", Rms(s, at, 320), ToneShare(s, freq, at, 320));
        out += b;
    }
    return out;
}

class SoundEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // A microphone that hears whatever is played into the sink "room".
        Load({"module-null-sink", "sink_name=room"});
        Load({"module-remap-source", "master=room.monitor", "source_name=mic"});
        // Our speaker, with no other stream to set its pace.
        Load({"module-null-sink", "sink_name=speaker"});
#ifndef TELVARO_PIPEWIRE
        // PulseAudio's null sink stalls new streams while nobody plays to it.
        keeper_ = std::make_unique<Speaker>("speaker", 440, 0.0);
#endif
    }
    void TearDown() override {
        keeper_.reset();
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it)
            Pactl({"unload-module", std::to_string(*it)});
    }
    void Load(const std::vector<std::string>& args) {
        const int m = LoadModule(args);
        ASSERT_GE(m, 0) << ServerLog();
        modules_.push_back(m);
    }
    std::vector<int> modules_;
    std::unique_ptr<Speaker> keeper_;
};

// Binds `user` at the registrar to a peer listening on `port`.
void RegisterPeer(const std::string& registrar, const std::string& user, int port) {
    testkit::Sipp reg(
        testkit::SipFixture("register_peer.xml").string(), registrar,
        {"-s", user, "-au", user, "-ap", "secret", "-key", "peer_port", std::to_string(port)});
    ASSERT_EQ(reg.wait(10000ms), 0) << reg.log();
}

TEST_F(SoundEndToEnd, CallCarriesSoundBothWaysFromItsFirstSecondAndIdleHoldsNoStream) {
    testkit::Kamailio proxy(testkit::FreeUdpPort());
    ASSERT_TRUE(proxy.ready()) << proxy.log();
    const std::string registrar = "127.0.0.1:" + std::to_string(proxy.port());
    testkit::EngineDriver d({"--account", "alice:secret@" + registrar, "--capture-device", "mic",
                             "--playback-device", "speaker"},
                            {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}});
    ASSERT_TRUE(d.Expect("registered 0")) << Describe(d) << proxy.log();
    // Registered and idle: the device list is watched, but no stream runs. (Long enough, too,
    // for an idle device to be suspended.)
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(OurStreams("sink-inputs"), 0) << Streams();
    EXPECT_EQ(OurStreams("source-outputs"), 0) << Streams();

    // Baresip plays a one-second 440 Hz file and hangs up: whatever of it we play came from the
    // call's first second, and so did all it heard.
    Speaker voice("room", 1000, 0.5);
    testkit::Baresip bob(testkit::FreeUdpPort(), "bob", {}, 10);
    ASSERT_TRUE(bob.ready()) << bob.log();
    RegisterPeer(registrar, "bob", bob.port());
    d.Send("call bob");
    ASSERT_TRUE(d.Expect("event 10 CALL_ANSWERED line=1")) << Describe(d) << bob.log();
    Samples heard;
    std::thread listen([&] { heard = Record("speaker.monitor", 3.0); });
    EXPECT_TRUE(StreamsBecome(1, 1)) << Streams() << Describe(d);
    listen.join();
    EXPECT_GE(ToneBlocks(heard, 440), 8) << "rms " << Rms(heard) << Blocks(heard, 440);
    EXPECT_TRUE(d.Expect("event 25 CALL_CLOSED line=1", 15000ms)) << Describe(d) << bob.log();
    EXPECT_TRUE(StreamsBecome(0, 0)) << Streams();
    // What baresip heard in that second: our microphone's 1 kHz.
    Samples sent;
    EXPECT_TRUE(testkit::WaitFor(
        [&] {
            for (const auto& f : fs::directory_iterator(bob.dir()))
                if (f.path().string().ends_with("-dec.wav")) sent = ReadWav(f.path());
            return sent.size() >= 2560;
        },
        5000ms))
        << bob.log();
    // A loaded machine starts the microphone later; a third of that second is plenty to show.
    EXPECT_GE(ToneBlocks(sent, 1000), 8) << "rms " << Rms(sent) << Blocks(sent, 1000);
    EXPECT_EQ(d.Quit(5000ms), 0) << Describe(d);
}

// The engine owner in process, as the window runs it.
class PhoneSound : public SoundEndToEnd {
  protected:
    void SetUp() override {
        SoundEndToEnd::SetUp();
        phone_ = std::make_unique<NPhone>();
        phone_->StartSound();
        ASSERT_NE(phone_->GetSoundDevice(), nullptr);
    }
    void TearDown() override {
        phone_.reset();
        SoundEndToEnd::TearDown();
    }
    std::unique_ptr<NPhone> phone_;
};

TEST_F(PhoneSound, AToneOpensAStreamOnlyWhileItPlays) {
    // Until a tone or a call needs the server, the phone is not even its client.
    std::string clients;
    ASSERT_EQ(Pactl({"list", "clients"}, &clients), 0);
    EXPECT_EQ(clients.find("\"Telvaro\""), std::string::npos) << clients;
    EXPECT_TRUE(StreamsBecome(0, 0)) << Streams();
    phone_->PlayFile("call.wav", 0, false, 0);
    EXPECT_TRUE(StreamsBecome(1, 0)) << Streams();
    phone_->StopPlayingFile();
    EXPECT_TRUE(StreamsBecome(0, 0)) << Streams();
}

TEST_F(PhoneSound, DevicesComeGoAndAreChosenWithNoStreamOpen) {
    std::atomic<int> notices{0};
    phone_->GetSoundDevice()->SetDeviceListHandler([&] { ++notices; });
    auto listed = [](const std::string& name) {
        for (const NAudioDevice& d : NAudioDeviceList::GetDeviceList(false))
            if (d.Id() == AudioDeviceId(name)) return true;
        return false;
    };
    Load({"module-null-sink", "sink_name=headset"});
    EXPECT_TRUE(Pump([&] { return notices > 0; }, 5000ms)) << "plugged in";
    EXPECT_TRUE(listed("headset"));
    EXPECT_EQ(phone_->GetSoundDevice()->SetOutputDeviceAsCurrent(AudioDeviceId("headset")), 0);
    EXPECT_TRUE(StreamsBecome(0, 0)) << Streams();

    // A call's media plays on the chosen device; the last one to stop closes both streams.
    phone_->UseSound(true);
    phone_->UseSound(true);
    EXPECT_TRUE(StreamsBecome(1, 1)) << Streams();
    std::string sinks, inputs;
    Pactl({"list", "short", "sinks"}, &sinks);
    Pactl({"list", "short", "sink-inputs"}, &inputs);
    std::smatch headset;
    ASSERT_TRUE(std::regex_search(sinks, headset, std::regex(R"((\d+)\theadset\s)"))) << sinks;
    // "index sink client ...": one stream plays on the headset.
    EXPECT_TRUE(std::regex_search(inputs, std::regex("\\d+\\t" + headset[1].str() + "\\t")))
        << sinks << inputs;
    phone_->UseSound(false);
    EXPECT_TRUE(StreamsBecome(1, 1)) << Streams();
    phone_->UseSound(false);
    EXPECT_TRUE(StreamsBecome(0, 0)) << Streams();

    notices = 0;
    ASSERT_EQ(Pactl({"unload-module", std::to_string(modules_.back())}), 0);
    modules_.pop_back();
    EXPECT_TRUE(Pump([&] { return notices > 0; }, 5000ms)) << "unplugged";
    EXPECT_FALSE(listed("headset"));
}

TEST_F(PhoneSound, TheNextCallAfterTheServerWentAwayReconnects) {
    // The phone connects with its first call and keeps the connection after it.
    phone_->UseSound(true);
    ASSERT_TRUE(StreamsBecome(1, 1)) << Streams();
    phone_->UseSound(false);
    ASSERT_TRUE(StreamsBecome(0, 0)) << Streams();
#ifdef TELVARO_PIPEWIRE
    gPipeWire->RestartPulse();
    modules_.clear();  // they went with the server
#else
    // The server drops our connection, as a restarting server does.
    std::string clients;
    ASSERT_EQ(Pactl({"list", "clients"}, &clients), 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(clients, m, std::regex(R"(Client #(\d+)[^#]*"Telvaro")")))
        << clients;
    ASSERT_EQ(audiotest::Server().Pacmd({"kill-client", m[1].str()}), 0) << m[0].str();
#endif
    std::this_thread::sleep_for(300ms);
    phone_->UseSound(true);
    EXPECT_TRUE(StreamsBecome(1, 1)) << Streams();
    phone_->UseSound(false);
    EXPECT_TRUE(StreamsBecome(0, 0)) << Streams();
    // A tone, too.
    phone_->PlayFile("call.wav", 0, false, 0);
    EXPECT_TRUE(StreamsBecome(1, 0)) << Streams();
    phone_->StopPlayingFile();
}

}  // namespace
}  // namespace telvaro::audiotest
