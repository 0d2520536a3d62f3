// A PulseAudio client connection on its own threaded main loop, with bounded waits so that a
// stalled or missing sound server never hangs the caller.
#pragma once

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace telvaro::audio {

using namespace std::chrono_literals;

// One sink or source as the server describes it.
struct PulseDevice {
    std::string name;         // the server's device name; the id is its hash
    std::string description;  // what a user reads
    uint32_t index = PA_INVALID_INDEX;
    int channels = 0;
    bool isMonitor = false;
};

class Pulse {
  public:
    // Connects to the server (never spawning one); nullptr with `error` set when it cannot
    // within `timeout`.
    static std::shared_ptr<Pulse> Connect(std::string* error,
                                          std::chrono::milliseconds timeout = 3000ms);
    // A connection shared by short-lived users (device lists, tone players); a new one is made
    // when the last one broke.
    static std::shared_ptr<Pulse> Shared(std::string* error);
    ~Pulse();
    Pulse(const Pulse&) = delete;
    Pulse& operator=(const Pulse&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool Ready() const;  // call with the lock held

    // Holds the main loop's lock; never take it on the loop's own thread.
    class Lock {
      public:
        explicit Lock(const Pulse& p) : loop_(p.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    // Waits (lock held) until `op` is done, the context broke or `timeout` passed; cancels and
    // unrefs it. True when it completed.
    bool Finish(pa_operation* op, std::chrono::milliseconds timeout = 2000ms);

    // Waits (lock held) until `done()` holds, the context broke or `timeout` passed; the loop
    // thread must signal when what `done` reads changes.
    template <class Done>
    bool WaitUntil(Done done, std::chrono::milliseconds timeout);

    // Queries, each with the lock held. False when the server did not answer.
    bool ListSinks(std::vector<PulseDevice>* out);
    bool ListSources(std::vector<PulseDevice>* out);
    bool Defaults(std::string* sink, std::string* source);

    // The server's name of the device with this id (monitors are never inputs); "" with
    // `*error` set when there is none. Lock held.
    std::string NameOf(bool input, uint32_t id, int* error);

    // The last error of the context as text.
    std::string LastError() const;

  private:
    Pulse() = default;
    static void StateCb(pa_context* c, void* self);
    static void TimeoutCb(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* flag);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Logs a failure to use a device: "SetupAudioDevices, line: N, err:E, deviceID: I".
void LogDeviceFailure(bool input, int step, int err, uint32_t id);

struct PulseTimer {
    pa_threaded_mainloop* loop;
    bool fired = false;
};

template <class Done>
bool Pulse::WaitUntil(Done done, std::chrono::milliseconds timeout) {
    PulseTimer timer{loop_};
    pa_time_event* ev = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC,
        TimeoutCb, &timer);
    while (!done() && !timer.fired && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        pa_threaded_mainloop_wait(loop_);
    }
    if (ev != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(ev);
    return done();
}

}  // namespace telvaro::audio
