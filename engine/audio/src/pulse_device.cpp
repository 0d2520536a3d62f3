#include "pulse_device.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "telvaro/engine/audio/audio_pipes.h"
#include "telvaro/platform/log.h"

namespace telvaro::audio {

namespace {

constexpr uint32_t kRate = 8000;
constexpr uint32_t kBytesPerMs = kRate * 2 / 1000;
// Capture pieces closer together than this belong to one delivery.
constexpr std::int64_t kBurstGapMs = 5;

// Set-up steps named in the log lines.
enum Step { kConnect = 1, kInputDevice = 2, kOutputDevice = 3, kCapture = 4, kPlayback = 5 };

void LogSetup(int step, int err) {
    log::Format(log::Level::Warning, log::Category::Audio, "SetupAudioDevices, line: %d, err:%d\n",
                step, err);
}

// Drops the oldest audio beyond the bound, so a writer that got ahead adds no lasting delay.
void SkipStaleAudio(int fd) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0) return;
    char scratch[1024];
    int excess = (queued - kAudioPipeBytes) & ~1;
    while (excess > 0) {
        ssize_t r =
            read(fd, scratch, std::min<size_t>(sizeof scratch, static_cast<size_t>(excess)));
        if (r <= 0) return;
        excess -= static_cast<int>(r);
    }
}

}  // namespace

int* g_capturePipe = nullptr;
int* g_playbackPipe = nullptr;

void PulseSoundDevice::SubscribeCb(pa_context*, pa_subscription_event_type_t t, uint32_t,
                                   void* self) {
    unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    unsigned kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if ((facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
        (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE)) {
        static_cast<PulseSoundDevice*>(self)->NotifyDeviceListChanged();
    }
}

PulseSoundDevice::PulseSoundDevice(const std::atomic<bool>* mute, void (*changed)(void*),
                                   void* context)
    : iMute(mute), iChanged(changed), iContext(context) {
    CreateDefaultAU();
}

PulseSoundDevice::~PulseSoundDevice() {
    // The pipes are left alone: the owner may already have opened the next pair.
    StopStreams();
    iPulse.reset();
}

void PulseSoundDevice::CreateDefaultAU() {
    if (iPulse) return;
    std::string error;
    iPulse = Pulse::Connect(&error);
    if (!iPulse) {
        // The set-up tries again at each step; one line says the server is not there.
        if (!iConnectFailed) LogSetup(kConnect, -PA_ERR_CONNECTIONREFUSED);
        iConnectFailed = true;
        return;
    }
    iConnectFailed = false;
    Pulse::Lock lock(*iPulse);
    pa_context_set_subscribe_callback(iPulse->context(), SubscribeCb, this);
    pa_operation* op =
        pa_context_subscribe(iPulse->context(),
                             static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                 PA_SUBSCRIPTION_MASK_SOURCE),
                             nullptr, nullptr);
    if (op) pa_operation_unref(op);
}

void PulseSoundDevice::TestDefaultAU(uint32_t inputId, uint32_t outputId) {
    if (!Reconnect()) return;
    iRunning = true;
    SetDevice(Dir::Input, inputId);
    SetDevice(Dir::Output, outputId);
}

void PulseSoundDevice::StartStreams() {
    if (!Reconnect()) return;
    iRunning = true;
    // A call must not wait for a device that is slow to start.
    iWaitForStreams = false;
    SetDevice(Dir::Input, iInputId);
    SetDevice(Dir::Output, iOutputId);
    iWaitForStreams = true;
}

bool PulseSoundDevice::Reconnect() {
    if (iPulse) {
        Pulse::Lock lock(*iPulse);
        if (iPulse->Ready()) return true;
    }
    // The server restarted (or never answered): its streams and device list are gone with it.
    const bool had = iPulse != nullptr;
    StopStreams();
    iPulse.reset();
    CreateDefaultAU();
    if (iPulse && had) NotifyDeviceListChanged();
    return iPulse != nullptr;
}

void PulseSoundDevice::StopStreams() {
    if (!iPulse) return;
    Pulse::Lock lock(*iPulse);
    iRunning = false;
    CloseStream(Dir::Output);
    CloseStream(Dir::Input);
}

int PulseSoundDevice::SetDevice(Dir dir, uint32_t id) {
    bool input = dir == Dir::Input;
    if (!iPulse) {
        LogDeviceFailure(input, input ? kInputDevice : kOutputDevice, -PA_ERR_CONNECTIONREFUSED,
                         id);
        return -PA_ERR_CONNECTIONREFUSED;
    }
    Pulse::Lock lock(*iPulse);
    int status = 0;
    std::string name;
    if (id != 0) {
        name = iPulse->NameOf(input, id, &status);
        // A device that has gone since it was chosen: the default keeps sound alive.
        if (name.empty()) {
            LogDeviceFailure(input, input ? kInputDevice : kOutputDevice, status, id);
        }
    }
    (input ? iInputId : iOutputId) = id;
    (input ? iInputName : iOutputName) = name;
    if (!iRunning) return status;
    int opened = OpenStream(dir, name);
    return opened != 0 ? opened : status;
}

int PulseSoundDevice::OpenStream(Dir dir, const std::string& name) {
    bool input = dir == Dir::Input;
    CloseStream(dir);
    pa_sample_spec spec{PA_SAMPLE_S16NE, kRate, 1};
    pa_stream* s = pa_stream_new(iPulse->context(), input ? "Telvaro capture" : "Telvaro playback",
                                 &spec, nullptr);
    if (s == nullptr) {
        int err = -pa_context_errno(iPulse->context());
        LogSetup(input ? kCapture : kPlayback, err);
        return err;
    }
    pa_stream_set_state_callback(s, StreamStateCb, this);
    pa_stream_set_moved_callback(s, MovedCb, this);
    (input ? iCaptureRan : iPlaybackRan) = false;
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    const char* device = name.empty() ? nullptr : name.c_str();
    int rc;
    if (input) {
        attr.fragsize = 20 * kBytesPerMs;
        pa_stream_set_read_callback(s, ReadCb, this);
        rc = pa_stream_connect_record(s, device, &attr, PA_STREAM_ADJUST_LATENCY);
        iCapture = s;
    } else {
        attr.tlength = 60 * kBytesPerMs;
        attr.minreq = 20 * kBytesPerMs;
        attr.prebuf = 20 * kBytesPerMs;
        pa_stream_set_write_callback(s, WriteCb, this);
        rc = pa_stream_connect_playback(s, device, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                        nullptr);
        iPlayback = s;
    }
    if (rc < 0) {
        int err = -pa_context_errno(iPulse->context());
        LogSetup(input ? kCapture : kPlayback, err);
        CloseStream(dir);
        return err;
    }
    // Waiting is only possible off the loop thread; there failures arrive in StreamStateCb.
    if (iWaitForStreams && !pa_threaded_mainloop_in_thread(iPulse->loop())) {
        iWaiting = true;
        bool ready = iPulse->WaitUntil(
            [s] {
                return !PA_STREAM_IS_GOOD(pa_stream_get_state(s)) ||
                       pa_stream_get_state(s) == PA_STREAM_READY;
            },
            3000ms);
        iWaiting = false;
        if (!ready || pa_stream_get_state(s) != PA_STREAM_READY) {
            int err = -pa_context_errno(iPulse->context());
            if (err == 0) err = -PA_ERR_TIMEOUT;
            LogSetup(input ? kCapture : kPlayback, err);
            // A stream still connecting stays; it may yet come up.
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) CloseStream(dir);
            return err;
        }
    }
    return 0;
}

void PulseSoundDevice::CloseStream(Dir dir) {
    pa_stream*& s = dir == Dir::Input ? iCapture : iPlayback;
    if (s == nullptr) return;
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_moved_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    pa_stream_unref(s);
    s = nullptr;
}

void PulseSoundDevice::ReadCb(pa_stream* s, size_t, void* self) {
    auto* d = static_cast<PulseSoundDevice*>(self);
    const int fd = g_capturePipe[1];
    // A delivery, however large, is kept whole when little waited unsent as it began; its
    // pieces come back to back, a new one only after a pause.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (now - d->iBurstMs > kBurstGapMs) {
        int backlog = 0;
        if (fd < 0 || ioctl(fd, FIONREAD, &backlog) != 0) backlog = 0;
        d->iBurstKept = backlog <= kCaptureBacklogBytes;
    }
    d->iBurstMs = now;
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
        if (data != nullptr && !d->iMute->load() && fd >= 0 && d->iBurstKept) {
            // Pieces of at most PIPE_BUF go in whole or not at all, so samples stay aligned;
            // what does not fit is lost.
            const char* p = static_cast<const char*>(data);
            size_t left = n & ~static_cast<size_t>(1);
            while (left > 0) {
                size_t chunk = std::min<size_t>(left, PIPE_BUF);
                if (write(fd, p, chunk) != static_cast<ssize_t>(chunk)) break;
                p += chunk;
                left -= chunk;
            }
        }
        pa_stream_drop(s);
    }
}

void PulseSoundDevice::WriteCb(pa_stream* s, size_t nbytes, void*) {
    while (nbytes > 0) {
        void* buf = nullptr;
        size_t n = nbytes;
        if (pa_stream_begin_write(s, &buf, &n) < 0 || buf == nullptr) return;
        n = std::min(n, nbytes) & ~static_cast<size_t>(1);
        if (n == 0) {
            pa_stream_cancel_write(s);
            return;
        }
        // Silence wherever the pipe has nothing.
        std::memset(buf, 0, n);
        int fd = g_playbackPipe[0];
        if (fd >= 0) {
            SkipStaleAudio(fd);
            (void)read(fd, buf, n);
        }
        if (pa_stream_write(s, buf, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        nbytes -= n;
    }
}

void PulseSoundDevice::StreamStateCb(pa_stream* s, void* self) {
    auto* d = static_cast<PulseSoundDevice*>(self);
    pa_threaded_mainloop_signal(d->iPulse->loop(), 0);
    if (s != d->iCapture && s != d->iPlayback) return;
    Dir dir = s == d->iCapture ? Dir::Input : Dir::Output;
    bool input = dir == Dir::Input;
    bool& ran = input ? d->iCaptureRan : d->iPlaybackRan;
    pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) ran = true;
    if (state == PA_STREAM_FAILED && !ran && !d->iWaiting) {
        LogSetup(input ? kCapture : kPlayback, -pa_context_errno(d->iPulse->context()));
        return;
    }
    if (!d->iRunning || !ran || (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)) {
        return;
    }
    // The server dropped a running stream (its device went away, or it was killed): reopen it
    // on the default device, but not from inside this callback.
    LogDeviceFailure(input, input ? kInputDevice : kOutputDevice,
                     -pa_context_errno(d->iPulse->context()), input ? d->iInputId : d->iOutputId);
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(d->iPulse->loop()),
        [](pa_mainloop_api*, void* userdata) {
            auto* p = static_cast<std::pair<PulseSoundDevice*, Dir>*>(userdata);
            p->first->Reopen(p->second);
            delete p;
        },
        new std::pair<PulseSoundDevice*, Dir>(d, dir));
}

void PulseSoundDevice::Reopen(Dir dir) {
    if (!iRunning || !iPulse->Ready()) return;
    (dir == Dir::Input ? iInputName : iOutputName).clear();
    OpenStream(dir, "");
}

void PulseSoundDevice::MovedCb(pa_stream* s, void* self) {
    auto* d = static_cast<PulseSoundDevice*>(self);
    bool input = s == d->iCapture;
    const std::string& chosen = input ? d->iInputName : d->iOutputName;
    const char* now = pa_stream_get_device_name(s);
    if (chosen.empty() || (now != nullptr && chosen == now)) return;
    // The server moved us off the chosen device, normally because it went away.
    LogDeviceFailure(input, input ? kInputDevice : kOutputDevice, -PA_ERR_NOENTITY,
                     input ? d->iInputId : d->iOutputId);
}

}  // namespace telvaro::audio
