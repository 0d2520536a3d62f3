// The sound device inside the sound module: captures from the chosen input into the capture pipe
// and plays the playback pipe on the chosen output while its streams run. Between runs it only
// keeps the connection that watches the device list, so an idle phone leaves the server idle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio_module.h"
#include "pulse.h"

namespace telvaro::audio {

// The audio pipes of the program that loaded the module.
extern int* g_capturePipe;
extern int* g_playbackPipe;

class PulseSoundDevice {
  public:
    PulseSoundDevice(const std::atomic<bool>* mute, void (*changed)(void*), void* context);
    ~PulseSoundDevice();
    PulseSoundDevice(const PulseSoundDevice&) = delete;
    PulseSoundDevice& operator=(const PulseSoundDevice&) = delete;

    void CreateDefaultAU();
    void TestDefaultAU(uint32_t inputId, uint32_t outputId);
    void StartStreams();
    void StopStreams();
    bool StreamsRunning() const { return iRunning; }
    enum class Dir { Input, Output };
    int SetDevice(Dir dir, uint32_t id);

  private:
    // With the lock held: (re)opens the stream of `dir` on `name` ("" = default).
    int OpenStream(Dir dir, const std::string& name);
    void CloseStream(Dir dir);
    // A connection again when the server went away since; true when there is one.
    bool Reconnect();
    void NotifyDeviceListChanged() { iChanged(iContext); }
    void Reopen(Dir dir);

    static void SubscribeCb(pa_context*, pa_subscription_event_type_t t, uint32_t, void* self);
    static void ReadCb(pa_stream* s, size_t nbytes, void* self);
    static void WriteCb(pa_stream* s, size_t nbytes, void* self);
    static void StreamStateCb(pa_stream* s, void* self);
    static void MovedCb(pa_stream* s, void* self);

    const std::atomic<bool>* iMute;
    void (*iChanged)(void*);
    void* iContext;
    std::shared_ptr<Pulse> iPulse;
    pa_stream* iCapture = nullptr;
    pa_stream* iPlayback = nullptr;
    // Set once the stream ran; only a stream that ran is reopened when it dies, so a device
    // that cannot open at all is not retried in a loop.
    bool iCaptureRan = false;
    // The capture burst under way (one delivery comes in many pieces at once): when its last
    // piece came (steady clock, ms), and whether it is kept.
    std::int64_t iBurstMs = 0;
    bool iBurstKept = false;
    bool iPlaybackRan = false;
    std::string iInputName;  // chosen device, "" = default
    std::string iOutputName;
    uint32_t iInputId = 0;
    uint32_t iOutputId = 0;
    bool iRunning = false;        // between TestDefaultAU and CloseDefaultAU
    bool iWaitForStreams = true;  // OpenStream waits until the stream runs
    bool iWaiting = false;        // it waits now; failures are its to report
    bool iConnectFailed = false;  // the last try to reach the sound server failed (and was logged)
};

}  // namespace telvaro::audio
