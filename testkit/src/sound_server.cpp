/*
 * Runs a private PulseAudio daemon for audio tests and gives tests ways to drive it and to measure
 * sound. SoundServer writes a startup script with a null sink and a null source as defaults,
 * starts the daemon with its files in the server's own folder, points this process's environment
 * at it, and keeps a silent playback stream running. Pactl-based helpers load and unload modules.
 * Sine, Record, PlayInto and Speaker make and move 8 kHz mono 16-bit audio through pa_simple, and
 * ToneShare and Rms measure it. Pump spins the Qt event loop until a condition holds.
 */
#include "telvaro/testkit/sound_server.h"

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <QCoreApplication>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

namespace telvaro::audiotest {

// The socket path goes into both the script and PULSE_SERVER, so the daemon and every client here
// meet at the same place.
SoundServer::SoundServer() {
    fs::path socket = dir_ / "native";
    {
        std::ofstream script(dir_ / "default.pa");
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket="
               << socket.string() << "\n"
               << "load-module module-cli-protocol-unix socket=" << (dir_ / "cli").string() << "\n"
               << "load-module module-null-sink sink_name=null_out\n"
               << "load-module module-null-source source_name=null_in\n"
               << "set-default-sink null_out\n"
               << "set-default-source null_in\n";
    }
    std::map<std::string, std::string> env{{"HOME", dir_.path().string()},
                                           {"XDG_RUNTIME_DIR", dir_.path().string()},
                                           {"XDG_CONFIG_HOME", dir_.path().string()},
                                           {"PULSE_RUNTIME_PATH", dir_.path().string()},
                                           {"PULSE_SERVER", "unix:" + socket.string()}};
    // -n: no default script; as root the daemon warns but runs.
    daemon_ = std::make_unique<testkit::Process>(
        std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "--disallow-exit", "--disable-shm", "--log-target=stderr", "-F",
                                 (dir_ / "default.pa").string()},
        testkit::Process::Options{{}, dir_ / "pulseaudio.log", {}, env});
    // Set in this process too, so Pactl, Record, PlayInto and Speaker, which name no server, reach
    // this daemon.
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // Ready only once the socket exists and pactl info succeeds. After 10 s ok_ stays false and no
    // keeper is started, so callers check ok() before use.
    ok_ = testkit::WaitFor([&] { return fs::exists(socket) && Pactl({"info"}) == 0; }, 10000ms);
    if (!ok_) return;
    // A null sink that nobody plays to stalls new streams; keep one playing.
    keeper_ = std::make_unique<testkit::Process>(
        std::vector<std::string>{"pacat", "--playback", "--device=null_out", "--rate=8000",
                                 "--channels=1", "--format=s16le", "--raw"},
        testkit::Process::Options{{}, {}, "/dev/zero", env});
}

SoundServer::~SoundServer() {
    // Ends the keeper stream before the daemon it plays into is stopped.
    keeper_.reset();
    if (daemon_) daemon_->stop();
}

pid_t SoundServer::pid() const {
    return daemon_ ? daemon_->pid() : -1;
}

int Pactl(const std::vector<std::string>& args, std::string* out) {
    // One static folder for the whole program, and each call reuses the same out file in it.
    static testkit::TempDir dir{"telvaro-pactl"};
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path log = dir / "out";
    fs::remove(log);  // the log is appended to
    const int rc = testkit::RunCommand(argv, 10000ms, log);
    // Output is handed back even when pactl failed, so callers can show its error text.
    if (out) *out = testkit::ReadFile(log);
    return rc;
}

int SoundServer::Pacmd(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pacmd"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::RunCommand(argv, 10000ms);
}

int LoadModule(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"load-module"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    // pactl load-module prints the new module's index: an output of "23\n" gives 23. A failed run,
    // or output that does not start with a number, gives -1.
    if (Pactl(argv, &out) != 0) return -1;
    try {
        return std::stoi(out);
    } catch (...) {
        return -1;
    }
}

bool SoundServer::UnloadModule(int index) {
    return Pactl({"unload-module", std::to_string(index)}) == 0;
}

Samples Sine(double freq, double seconds, double amplitude) {
    // 8000 samples per second: 0.5 s gives 4000 samples, and any fraction of a sample is dropped.
    Samples s(static_cast<size_t>(seconds * 8000));
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<int16_t>(
            std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * freq * i / 8000.0)));
    }
    return s;
}

double ToneShare(const Samples& s, double freq, size_t from, size_t count) {
    // Goertzel over 40 ms blocks, weighted by their energy, so that a phase jump between blocks
    // (a skipped or dropped frame) does not read as a different tone.
    size_t end = count == SIZE_MAX ? s.size() : std::min(s.size(), from + count);
    // 320 samples are 40 ms at 8 kHz. A trailing part shorter than a block counts in neither tone
    // nor energy.
    const size_t block = 320;
    // Goertzel coefficient for freq: at 1000 Hz, w is π/4 and c is about 1.414.
    double w = 2 * std::numbers::pi * freq / 8000.0, c = 2 * std::cos(w);
    double tone = 0, energy = 0;
    for (size_t start = from; start + block <= end; start += block) {
        double s1 = 0, s2 = 0;
        for (size_t i = start; i < start + block; ++i) {
            double x = s[i];
            energy += x * x;
            double s0 = x + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // Squared magnitude of the freq bin, scaled by 2/block so that a pure sine of amplitude A
        // adds about block·A²/2, the same as that block's energy. Summing magnitudes ignores the
        // phase between blocks.
        tone += 2 * (s1 * s1 + s2 * s2 - c * s1 * s2) / block;
    }
    // Near 1 for a pure tone at freq. Near 0 when the energy lies elsewhere. 0 when the range is
    // silent or shorter than one block.
    return energy > 0 ? tone / energy : 0;
}

double Rms(const Samples& s, size_t from, size_t count) {
    size_t end = count == SIZE_MAX ? s.size() : std::min(s.size(), from + count);
    if (end <= from) return 0;
    double energy = 0;
    for (size_t i = from; i < end; ++i) energy += double(s[i]) * s[i];
    // A share of full scale: a sine peaking at 32767 reads about 0.707.
    return std::sqrt(energy / double(end - from)) / 32768.0;
}

Samples Record(const std::string& source, double seconds) {
    pa_sample_spec spec{PA_SAMPLE_S16NE, 8000, 1};
    // Only fragsize is set: 320 bytes is 160 samples, which is 20 ms. -1 leaves the other fields
    // to the server.
    pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                        static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), 320};
    int err = 0;
    pa_simple* rec = pa_simple_new(nullptr, "telvaro-test", PA_STREAM_RECORD, source.c_str(),
                                   "measure", &spec, nullptr, &attr, &err);
    Samples s(static_cast<size_t>(seconds * 8000));
    if (rec == nullptr) {
        ADD_FAILURE() << "cannot record " << source << ": " << pa_strerror(err);
        return {};
    }
    // Blocks until the whole duration is read. The size is in bytes, two per sample.
    if (pa_simple_read(rec, s.data(), s.size() * 2, &err) < 0) {
        ADD_FAILURE() << "record " << source << ": " << pa_strerror(err);
        // Empty after a failure, so callers do not measure a buffer of zeros as if it were
        // silence.
        s.clear();
    }
    pa_simple_free(rec);
    return s;
}

bool PlayInto(const std::string& sink, const Samples& s) {
    pa_sample_spec spec{PA_SAMPLE_S16NE, 8000, 1};
    int err = 0;
    pa_simple* play = pa_simple_new(nullptr, "telvaro-test", PA_STREAM_PLAYBACK, sink.c_str(),
                                    "feed", &spec, nullptr, nullptr, &err);
    if (play == nullptr) return false;
    // The drain waits until the server has played everything, so true means all samples reached
    // the sink.
    bool ok = pa_simple_write(play, s.data(), s.size() * 2, &err) == 0 &&
              pa_simple_drain(play, &err) == 0;
    pa_simple_free(play);
    return ok;
}

struct Speaker::State {
    // The thread holds its own copy of the shared_ptr, so this state stays valid for as long as
    // the thread runs.
    std::atomic<bool> stop{false};
    std::thread thread;
};

Speaker::Speaker(const std::string& sink, double freq, double amplitude)
    : state_(std::make_shared<State>()) {
    // 0.1 s is 800 samples. Repeated back to back, the tone stays continuous when freq is a
    // multiple of 10 Hz.
    Samples tone = Sine(freq, 0.1, amplitude);  // whole periods for the tones used here
    state_->thread = std::thread([state = state_, sink, tone] {
        pa_sample_spec spec{PA_SAMPLE_S16NE, 8000, 1};
        int err = 0;
        pa_simple* play = pa_simple_new(nullptr, "telvaro-test", PA_STREAM_PLAYBACK, sink.c_str(),
                                        "speaker", &spec, nullptr, nullptr, &err);
        if (play == nullptr) return;
        // Each write blocks until the server takes the 100 ms chunk, so stop is seen within about
        // one chunk. A write error also ends the loop.
        while (!state->stop && pa_simple_write(play, tone.data(), tone.size() * 2, &err) == 0) {
        }
        pa_simple_free(play);
    });
}

Speaker::~Speaker() {
    state_->stop = true;
    // Waits for the thread to leave its loop and free its stream.
    state_->thread.join();
}

bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before any waiting, so one that is already true returns at once
    // without processing events.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Runs queued Qt events for up to 10 ms, so that signals and timers the condition depends
        // on can fire.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool LogCapture::Has(const std::string& part) {
    // Substring match on any captured line. An empty part matches whenever there is at least one
    // line.
    for (const auto& l : Lines()) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace telvaro::audiotest
