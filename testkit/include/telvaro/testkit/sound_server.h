// A private PulseAudio daemon for one test program, with helpers to drive and measure it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "telvaro/platform/log.h"
#include "telvaro/testkit/testkit.h"

namespace telvaro::audiotest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// pactl against the server in PULSE_SERVER, with its output; the exit status.
int Pactl(const std::vector<std::string>& args, std::string* out = nullptr);
// Loads a module there; its index, or -1.
int LoadModule(const std::vector<std::string>& args);

// Started by each test program's main(): null sink "null_out" (default, with a keeper stream),
// null source "null_in" (default). Clients of this process reach it through PULSE_SERVER.
class SoundServer {
  public:
    SoundServer();
    ~SoundServer();
    bool ok() const { return ok_; }
    pid_t pid() const;
    const fs::path& dir() const { return dir_.path(); }

    // pactl with its output; the exit status.
    int Pactl(const std::vector<std::string>& args, std::string* out = nullptr) {
        return audiotest::Pactl(args, out);
    }
    // pacmd (the server's command line) for what pactl cannot do.
    int Pacmd(const std::vector<std::string>& args);
    // Loads a module; its index, or -1.
    int LoadModule(const std::vector<std::string>& args) { return audiotest::LoadModule(args); }
    bool UnloadModule(int index);

  private:
    testkit::TempDir dir_{"telvaro-pulse"};
    std::unique_ptr<testkit::Process> daemon_;
    std::unique_ptr<testkit::Process> keeper_;
    bool ok_ = false;
};

SoundServer& Server();

// 8000 Hz mono samples.
using Samples = std::vector<int16_t>;

Samples Sine(double freq, double seconds, double amplitude);
// Share of the signal's power at `freq` (0..1) and its RMS level relative to full scale.
double ToneShare(const Samples& s, double freq, size_t from = 0, size_t count = SIZE_MAX);
double Rms(const Samples& s, size_t from = 0, size_t count = SIZE_MAX);

// Records `seconds` from a source (e.g. "spk.monitor").
Samples Record(const std::string& source, double seconds);
// Plays samples into a sink, blocking for their length.
bool PlayInto(const std::string& sink, const Samples& s);

// Plays a tone into a sink, over and over, while alive.
class Speaker {
  public:
    Speaker(const std::string& sink, double freq, double amplitude);
    ~Speaker();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Pumps Qt events until `cond` holds or `timeout` passes.
bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Collects the sound code's log lines while alive.
class LogCapture {
  public:
    std::vector<std::string> Lines() { return capture_.Lines(log::Category::Audio); }
    bool Has(const std::string& part);

  private:
    log::Capture capture_;
};

}  // namespace telvaro::audiotest
