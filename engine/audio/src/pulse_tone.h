// The tone player inside the sound module: plays one sound file once on an output device, apart
// from the call audio.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pulse.h"

struct sf_private_tag;

namespace telvaro::audio {

class PulseTone {
  public:
    // Null when the file cannot be read or no output can play it; the reason is logged.
    static std::unique_ptr<PulseTone> Open(const std::string& path, uint32_t outputId,
                                           void (*ended)(void*), void* context);
    ~PulseTone();
    PulseTone(const PulseTone&) = delete;
    PulseTone& operator=(const PulseTone&) = delete;

    bool Play();
    void Stop();
    bool IsPlaying() const { return iStopped.load() != 2; }
    // After `ended`: whether the end still stands (no Play() or Stop() since); settles it.
    bool TakeEnd();

    static uint32_t BuiltInDeviceID();

  private:
    PulseTone(void (*ended)(void*), void* context) : iEnded(ended), iContext(context) {}
    bool Load(const std::string& path, uint32_t outputId);
    // With the lock held, on the loop thread or not: writes up to `nbytes` of the file.
    void Fill(size_t nbytes);

    static void WriteCb(pa_stream* s, size_t nbytes, void* self);
    static void StateCb(pa_stream* s, void* self);
    static void DrainCb(pa_stream* s, int success, void* self);

    void (*iEnded)(void*);
    void* iContext;
    std::shared_ptr<Pulse> iPulse;
    pa_stream* iStream = nullptr;
    pa_operation* iDrain = nullptr;
    sf_private_tag* iFile = nullptr;
    std::string iFileName;
    int iChannels = 0;
    int64_t iTotalFrames = 0;
    int64_t iFrameOffset = 0;
    std::vector<int16_t> iFileBuffer;  // the whole tone when short; empty: read while playing
    std::atomic<bool> iIsPlaying{false};
    std::atomic<bool> iUserStop{false};
    std::atomic<int> iStopped{0};  // 0 playing or never played, 1 end reached, 2 stopped
};

}  // namespace telvaro::audio
