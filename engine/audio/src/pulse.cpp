/*
 * Implements the PulseAudio connection. A threaded main loop runs the context, and each query
 * starts an operation whose callback fills caller-owned storage and signals the loop, while the
 * caller waits under the loop lock with a timer as its bound. Shared hands one live connection to
 * short-lived users and reconnects after it breaks. NameOf turns a device id back into a server
 * name by hashing each listed device's name.
 */
#include "pulse.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "telvaro/engine/audio/audio_device_list.h"
#include "telvaro/platform/log.h"

namespace telvaro::audio {

namespace {

// Holds the loop to signal and the vector to fill; done tells a completed list apart from a
// timed-out or broken one. The template parameter only picks the callback's info type.
template <class Info>
struct ListQuery {
    pa_threaded_mainloop* loop;
    std::vector<PulseDevice>* out;
    bool done = false;
};

template <class Info>
void AddDevice(pa_context*, const Info* info, int eol, void* userdata) {
    auto* q = static_cast<ListQuery<Info>*>(userdata);
    // The library calls once more after the last entry, with eol set, or with a null info; either
    // case ends the query.
    if (eol != 0 || info == nullptr) {
        q->done = true;
        pa_threaded_mainloop_signal(q->loop, 0);
        return;
    }
    PulseDevice d;
    d.name = info->name ? info->name : "";
    // A device with no description shows its server name instead.
    d.description = info->description ? info->description : d.name;
    d.index = info->index;
    d.channels = info->channel_map.channels;
    // Only sources have monitor_of_sink, so for sinks isMonitor keeps its false default.
    if constexpr (std::is_same_v<Info, pa_source_info>) {
        d.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    }
    q->out->push_back(std::move(d));
}

struct ServerQuery {
    pa_threaded_mainloop* loop;
    std::string* sink;
    std::string* source;
    bool done = false;
};

void ServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* q = static_cast<ServerQuery*>(userdata);
    // A null info leaves both strings as they were, yet the query is still marked done.
    if (info != nullptr) {
        *q->sink = info->default_sink_name ? info->default_sink_name : "";
        *q->source = info->default_source_name ? info->default_source_name : "";
    }
    q->done = true;
    pa_threaded_mainloop_signal(q->loop, 0);
}

}  // namespace

void LogDeviceFailure(bool input, int step, int err, uint32_t id) {
    // The two directions have always been told apart by the space after "deviceID:".
    if (input) {
        log::Format(log::Level::Warning, log::Category::Audio,
                    "SetupAudioDevices, line: %d, err:%d, deviceID: %d\n", step, err,
                    static_cast<int>(id));
    } else {
        log::Format(log::Level::Warning, log::Category::Audio,
                    "SetupAudioDevices, line: %d, err:%d, deviceID:%d\n", step, err,
                    static_cast<int>(id));
    }
}

void Pulse::StateCb(pa_context*, void* self) {
    // Wakes any WaitUntil on each context state change, which then rechecks its condition and the
    // context's health.
    pa_threaded_mainloop_signal(static_cast<Pulse*>(self)->loop_, 0);
}

void Pulse::TimeoutCb(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* flag) {
    auto* t = static_cast<PulseTimer*>(flag);
    // This is set on the loop thread while the waiter sleeps in pa_threaded_mainloop_wait; the
    // waiter reads it after it wakes holding the lock.
    t->fired = true;
    pa_threaded_mainloop_signal(t->loop, 0);
}

std::shared_ptr<Pulse> Pulse::Connect(std::string* error, std::chrono::milliseconds timeout) {
    // Each early return frees what was made so far through the destructor, which copes with a null
    // loop or context.
    std::shared_ptr<Pulse> p(new Pulse);
    p->loop_ = pa_threaded_mainloop_new();
    if (p->loop_ == nullptr) {
        if (error) *error = "no main loop";
        return nullptr;
    }
    p->context_ = pa_context_new(pa_threaded_mainloop_get_api(p->loop_), "Telvaro");
    if (p->context_ == nullptr) {
        if (error) *error = "no context";
        return nullptr;
    }
    pa_context_set_state_callback(p->context_, StateCb, p.get());
    // PA_CONTEXT_NOAUTOSPAWN makes a missing server an error instead of starting one.
    if (pa_context_connect(p->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (error) *error = p->LastError();
        return nullptr;
    }
    if (pa_threaded_mainloop_start(p->loop_) < 0) {
        if (error) *error = "main loop did not start";
        return nullptr;
    }
    // The Lock is declared after p, so on a failed return it is released before p's destructor
    // runs.
    Lock lock(*p);
    // With the default 3000 ms, a server that never answers leaves the state good but not ready
    // until the timer fires, which gives "timed out". A refused connection turns the state bad,
    // which gives the library's error text.
    bool ready = p->WaitUntil([&] { return pa_context_get_state(p->context_) == PA_CONTEXT_READY; },
                              timeout);
    if (!ready) {
        if (error) {
            *error = PA_CONTEXT_IS_GOOD(pa_context_get_state(p->context_)) ? "timed out"
                                                                           : p->LastError();
        }
        // The destructor must run without the lock.
        pa_context_set_state_callback(p->context_, nullptr, nullptr);
        pa_context_disconnect(p->context_);
        return nullptr;
    }
    return p;
}

std::shared_ptr<Pulse> Pulse::Shared(std::string* error) {
    static std::mutex mutex;
    static std::weak_ptr<Pulse> cached;
    std::lock_guard<std::mutex> guard(mutex);
    // A cached connection is reused only while its context is ready; a broken one is replaced even
    // while other users still hold it.
    if (auto p = cached.lock()) {
        Lock lock(*p);
        if (p->Ready()) return p;
    }
    // A failed connect caches an empty pointer, so the next call tries again.
    auto p = Connect(error);
    cached = p;
    return p;
}

Pulse::~Pulse() {
    // A Pulse whose Connect failed before any loop existed has nothing to free.
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
        // The callbacks are cleared under the lock so that the loop thread stops calling into this
        // object. The loop is stopped only after the unlock.
        pa_threaded_mainloop_lock(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_threaded_mainloop_unlock(loop_);
    }
    pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
}

bool Pulse::Ready() const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string Pulse::LastError() const {
    return pa_strerror(pa_context_errno(context_));
}

bool Pulse::Finish(pa_operation* op, std::chrono::milliseconds timeout) {
    // A null operation means the request was never sent, so there is nothing to wait for.
    if (op == nullptr) return false;
    bool done =
        WaitUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
    // A timed-out operation is cancelled, so its callback does not run later against the caller's
    // query, which lives on the stack.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
}

bool Pulse::ListSinks(std::vector<PulseDevice>* out) {
    ListQuery<pa_sink_info> q{loop_, out};
    pa_operation* op = pa_context_get_sink_info_list(context_, AddDevice<pa_sink_info>, &q);
    // Both must hold: the operation finished and the end-of-list callback ran.
    return Finish(op) && q.done;
}

bool Pulse::ListSources(std::vector<PulseDevice>* out) {
    ListQuery<pa_source_info> q{loop_, out};
    pa_operation* op = pa_context_get_source_info_list(context_, AddDevice<pa_source_info>, &q);
    return Finish(op) && q.done;
}

bool Pulse::Defaults(std::string* sink, std::string* source) {
    ServerQuery q{loop_, sink, source};
    pa_operation* op = pa_context_get_server_info(context_, ServerInfo, &q);
    return Finish(op) && q.done;
}

std::string Pulse::NameOf(bool input, uint32_t id, int* error) {
    std::vector<PulseDevice> devices;
    // The list is read fresh each time, so an id whose device has since gone gives
    // PA_ERR_NOENTITY.
    if (!(input ? ListSources(&devices) : ListSinks(&devices))) {
        *error = -pa_context_errno(context_);
        return "";
    }
    auto found = std::find_if(devices.begin(), devices.end(), [&](const PulseDevice& d) {
        // Monitors are skipped, so an input id never names a monitor of an output.
        return !d.isMonitor && AudioDeviceId(d.name) == id;
    });
    if (found == devices.end()) {
        *error = -PA_ERR_NOENTITY;
        return "";
    }
    return found->name;
}

}  // namespace telvaro::audio
