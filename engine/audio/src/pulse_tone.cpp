/*
 * Plays one sound file through its own stream on the shared Pulse connection. Load opens the file
 * with libsndfile, checks its format and picks the output device. It then connects a corked
 * playback stream, waits up to 3000 ms for it, and reads short files wholly into memory. Play
 * uncorks the stream and calls Fill, which the write callback keeps calling until the frames run
 * out; a drain then lets DrainCb report the end through the ended hook. iStopped goes from 0 to 1
 * when the end is reached and to 2 once TakeEnd or Stop settles it, and every step runs under
 * Pulse::Lock.
 */
#include "pulse_tone.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "telvaro/engine/audio/audio_device_list.h"
#include "telvaro/platform/log.h"

namespace telvaro::audio {

namespace {

// Tones with less decoded audio than this are played from memory.
constexpr int64_t kInMemoryBytes = 1048576;

void PrintError(const char* status, const char* place, int line) {
    log::Format(log::Level::Error, log::Category::Audio, "Error: %s ->  %s: %d\n", status, place,
                line);
}

// The operations started here are never waited on, so their reference is dropped at once; a null
// result from a failed call is skipped.
void Unref(pa_operation* op) {
    if (op != nullptr) pa_operation_unref(op);
}

}  // namespace

// The constructor is private, so every tone passes through Load; when Load fails, the half-built
// tone is destroyed here and its destructor releases whatever Load had already taken.
std::unique_ptr<PulseTone> PulseTone::Open(const std::string& path, uint32_t outputId,
                                           void (*ended)(void*), void* context) {
    std::unique_ptr<PulseTone> tone(new PulseTone(ended, context));
    if (!tone->Load(path, outputId)) return nullptr;
    return tone;
}

bool PulseTone::Load(const std::string& path, uint32_t outputId) {
    iFileName = path;

    SF_INFO info{};
    iFile = sf_open(path.c_str(), SFM_READ, &info);
    if (iFile == nullptr) {
        PrintError(sf_strerror(nullptr), "getFileInfo", __LINE__);
        return false;
    }
    // Without this, float files read as near-zero integers.
    sf_command(iFile, SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    // A negative rate becomes 0 and the channel count is clamped to 0..255 so the casts cannot
    // wrap; pa_sample_spec_valid then rejects the zero cases, and a file with 300 channels is
    // caught by the PA_CHANNELS_MAX test on the unclamped count.
    pa_sample_spec spec{PA_SAMPLE_S16NE, static_cast<uint32_t>(std::max(info.samplerate, 0)),
                        static_cast<uint8_t>(std::clamp(info.channels, 0, 255))};
    if (info.frames <= 0 || info.channels > static_cast<int>(PA_CHANNELS_MAX) ||
        !pa_sample_spec_valid(&spec)) {
        PrintError("fmt?", "getFileInfo", __LINE__);
        return false;
    }
    iChannels = info.channels;
    iTotalFrames = info.frames;

    std::string error;
    iPulse = Pulse::Shared(&error);
    if (!iPulse) {
        PrintError(error.c_str(), "setupAudioUnit", __LINE__);
        return false;
    }
    // An id of 0 asks for the built-in sink; when BuiltInDeviceID also gives 0, the name stays
    // empty and the server's default is used.
    if (outputId == 0) outputId = BuiltInDeviceID();

    Pulse::Lock lock(*iPulse);
    std::string device;
    if (outputId != 0) {
        int status = 0;
        device = iPulse->NameOf(false, outputId, &status);
        // A chosen device that went away: play on the default one rather than not at all.
        if (device.empty()) LogDeviceFailure(false, 3, status, outputId);
    }

    // The stream is always 16-bit native-endian whatever the file holds, because sf_readf_short
    // converts each sample as it reads.
    iStream = pa_stream_new(iPulse->context(), "Telvaro tone", &spec, nullptr);
    if (iStream == nullptr) {
        PrintError(iPulse->LastError().c_str(), "setupAudioUnit", __LINE__);
        return false;
    }
    pa_stream_set_state_callback(iStream, StateCb, this);
    pa_stream_set_write_callback(iStream, WriteCb, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // Tones need no low latency; a deeper buffer rides out a busy machine.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(250 * PA_USEC_PER_MSEC, &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // Started corked, so nothing is heard before Play; write requests made before then are ignored
    // by Fill while iIsPlaying is false.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(iStream, device.empty() ? nullptr : device.c_str(), &attr, flags,
                                   nullptr, nullptr) < 0) {
        PrintError(iPulse->LastError().c_str(), "setupAudioUnit", __LINE__);
        return false;
    }
    pa_stream* s = iStream;
    // The wait ends on any state past connecting (ready, failed or terminated), and StateCb
    // signals the loop to re-check; only READY counts as success.
    bool ready = iPulse->WaitUntil(
        [s] {
            return pa_stream_get_state(s) != PA_STREAM_CREATING &&
                   pa_stream_get_state(s) != PA_STREAM_UNCONNECTED;
        },
        3000ms);
    if (!ready || pa_stream_get_state(s) != PA_STREAM_READY) {
        PrintError(ready ? iPulse->LastError().c_str() : "timed out", "setupAudioUnit", __LINE__);
        return false;
    }

    // Two bytes per sample: 1 s of 8000 Hz mono is 16,000 bytes and is kept in memory, while 10 s
    // of 44,100 Hz stereo is 1,764,000 bytes, over the limit, and is read while playing.
    int64_t samples = iTotalFrames * iChannels;
    if (samples * 2 < kInMemoryBytes) {
        iFileBuffer.resize(static_cast<size_t>(samples));
        if (sf_readf_short(iFile, iFileBuffer.data(), iTotalFrames) != iTotalFrames) {
            // Play what the file gives while playing instead.
            iFileBuffer.clear();
            sf_seek(iFile, 0, SEEK_SET);
        }
    }
    return true;
}

// The drain is cancelled and both callbacks detached under the lock before the stream is released,
// so the loop thread cannot call into a tone being destroyed; the file is closed only after that,
// since Fill may still read from it.
PulseTone::~PulseTone() {
    if (iPulse) {
        Pulse::Lock lock(*iPulse);
        if (iDrain != nullptr) {
            pa_operation_cancel(iDrain);
            pa_operation_unref(iDrain);
            iDrain = nullptr;
        }
        if (iStream != nullptr) {
            pa_stream_set_state_callback(iStream, nullptr, nullptr);
            pa_stream_set_write_callback(iStream, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(iStream))) pa_stream_disconnect(iStream);
            pa_stream_unref(iStream);
            iStream = nullptr;
        }
    }
    if (iFile != nullptr) sf_close(iFile);
    iPulse.reset();
}

// Each Play starts again from frame 0 and needs a READY stream; the flush drops audio left over
// from the last playing before the uncork.
bool PulseTone::Play() {
    Pulse::Lock lock(*iPulse);
    if (pa_stream_get_state(iStream) != PA_STREAM_READY) {
        PrintError(iPulse->LastError().c_str(), "play", __LINE__);
        return false;
    }
    if (iDrain != nullptr) {
        pa_operation_cancel(iDrain);
        pa_operation_unref(iDrain);
        iDrain = nullptr;
    }
    iUserStop = false;
    // Back to 0, so IsPlaying is true again and an end reached earlier can no longer be taken.
    iStopped = 0;
    iIsPlaying = true;
    iFrameOffset = 0;
    if (iFileBuffer.empty()) sf_seek(iFile, 0, SEEK_SET);
    Unref(pa_stream_flush(iStream, nullptr, nullptr));
    Unref(pa_stream_cork(iStream, 0, nullptr, nullptr));
    // The server may have asked for data while we were idle; it will not ask again.
    size_t writable = pa_stream_writable_size(iStream);
    // A writable size of -1 means the query failed, so nothing is written then.
    if (writable != static_cast<size_t>(-1) && writable > 0) Fill(writable);
    return true;
}

// Corking before flushing keeps queued audio from sounding again at the next uncork; iUserStop
// keeps Fill from writing and DrainCb from reporting an end.
void PulseTone::Stop() {
    // Only the lock is taken: a stalled or vanished server cannot hold the caller.
    Pulse::Lock lock(*iPulse);
    iUserStop = true;
    iIsPlaying = false;
    if (iDrain != nullptr) {
        pa_operation_cancel(iDrain);
        pa_operation_unref(iDrain);
        iDrain = nullptr;
    }
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(iStream))) {
        Unref(pa_stream_cork(iStream, 1, nullptr, nullptr));
        Unref(pa_stream_flush(iStream, nullptr, nullptr));
    }
    iStopped = 2;
}

// Writes whole frames only: with stereo (4 bytes a frame) and a request of 4098 bytes, 1024 frames
// go out, and the 2 bytes left end the loop. The loop also stops when the file runs out or the
// server offers no buffer.
void PulseTone::Fill(size_t nbytes) {
    if (!iIsPlaying || iUserStop) return;
    const size_t frameBytes = static_cast<size_t>(iChannels) * 2;
    bool readFailed = false;
    while (nbytes >= frameBytes && iFrameOffset < iTotalFrames) {
        void* buf = nullptr;
        size_t n = nbytes;
        if (pa_stream_begin_write(iStream, &buf, &n) < 0 || buf == nullptr) break;
        int64_t frames = std::min<int64_t>(static_cast<int64_t>(std::min(n, nbytes) / frameBytes),
                                           iTotalFrames - iFrameOffset);
        if (frames <= 0) {
            pa_stream_cancel_write(iStream);
            break;
        }
        if (!iFileBuffer.empty()) {
            std::memcpy(buf, iFileBuffer.data() + iFrameOffset * iChannels,
                        static_cast<size_t>(frames) * frameBytes);
        } else {
            // Near the end of the file fewer frames may come back; only those are written and
            // counted.
            sf_count_t got = sf_readf_short(iFile, static_cast<short*>(buf), frames);
            if (got <= 0) {
                PrintError(sf_strerror(iFile), "nsound_input_proc", __LINE__);
                pa_stream_cancel_write(iStream);
                readFailed = true;
                break;
            }
            frames = got;
        }
        if (pa_stream_write(iStream, buf, static_cast<size_t>(frames) * frameBytes, nullptr, 0,
                            PA_SEEK_RELATIVE) < 0) {
            break;
        }
        iFrameOffset += frames;
        nbytes -= static_cast<size_t>(frames) * frameBytes;
    }
    // A failed read counts as the end as well; draining first means the end is reported only after
    // the server has played what was queued.
    if ((iFrameOffset >= iTotalFrames || readFailed) && iIsPlaying) {
        // The data ran out: report the end once the server has played it.
        iIsPlaying = false;
        iStopped = 1;
        iDrain = pa_stream_drain(iStream, DrainCb, this);
    }
}

void PulseTone::WriteCb(pa_stream*, size_t nbytes, void* self) {
    static_cast<PulseTone*>(self)->Fill(nbytes);
}

// The signal wakes the WaitUntil in Load so it re-checks the stream state.
void PulseTone::StateCb(pa_stream* s, void* self) {
    auto* tone = static_cast<PulseTone*>(self);
    pa_threaded_mainloop_signal(tone->iPulse->loop(), 0);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return;
    // The stream died (its device went away): end this playing as if the data ran out, so a
    // repeating tone does not stall.
    if (tone->iIsPlaying && !tone->iUserStop) {
        tone->iIsPlaying = false;
        tone->iStopped = 1;
        // A dead stream cannot drain, so the end is reported directly.
        DrainCb(s, 0, self);
    }
}

// Runs on the loop thread; it always clears iDrain, but calls the ended hook only when the playing
// ran out by itself (iStopped 1) and no Stop came in between.
void PulseTone::DrainCb(pa_stream*, int, void* self) {
    auto* tone = static_cast<PulseTone*>(self);
    if (tone->iDrain != nullptr) {
        pa_operation_unref(tone->iDrain);
        tone->iDrain = nullptr;
    }
    if (tone->iUserStop || tone->iStopped != 1) return;
    tone->iEnded(tone->iContext);
}

bool PulseTone::TakeEnd() {
    Pulse::Lock lock(*iPulse);
    // A play() or stop() since the end was reached takes precedence.
    if (iStopped != 1) return false;
    // Corking stops the server asking for data; setting 2 makes any later call return false.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(iStream))) {
        Unref(pa_stream_cork(iStream, 1, nullptr, nullptr));
    }
    iStopped = 2;
    return true;
}

// The first sink whose description starts with "Built-in" wins, else the last sink listed; the
// result is 0 when there is no connection, the listing fails or there are no sinks. The lock is
// released before the ids are computed.
uint32_t PulseTone::BuiltInDeviceID() {
    auto pulse = Pulse::Shared(nullptr);
    if (!pulse) return 0;
    std::vector<PulseDevice> sinks;
    {
        Pulse::Lock lock(*pulse);
        if (!pulse->ListSinks(&sinks)) return 0;
    }
    for (const auto& d : sinks) {
        if (d.description.rfind("Built-in", 0) == 0) return AudioDeviceId(d.name);
    }
    return sinks.empty() ? 0 : AudioDeviceId(sinks.back().name);
}

}  // namespace telvaro::audio
