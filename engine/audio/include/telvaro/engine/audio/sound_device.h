// The sound device: captures from the chosen input into the capture pipe and plays the playback
// pipe on the chosen output while its streams run, over the PulseAudio client library. Between
// runs it only keeps the connection that watches the device list, so an idle phone leaves the
// sound server idle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct pa_stream;

namespace telvaro::audio {
class Pulse;
}

class SoundDevice {
  public:
    // Watches the device list from here on (when a sound server answers). Destroying it stops
    // sound but leaves the pipes open.
    SoundDevice();
    ~SoundDevice();
    SoundDevice(const SoundDevice&) = delete;
    SoundDevice& operator=(const SoundDevice&) = delete;

    // Connects to the sound server.
    void CreateDefaultAU();
    // The pipes' format is fixed (8000 Hz mono S16 host order); kept for the caller's order of
    // calls.
    void SetupParameters();
    // Opens capture on `inputId` and playback on `outputId` (0 = default) and starts both.
    // Failures are logged; the engine then runs without sound.
    void TestDefaultAU(uint32_t inputId = 0, uint32_t outputId = 0);
    // Stops both streams and closes all four pipe ends.
    void CloseDefaultAU();

    // Opens both streams on the chosen devices without waiting for them to run (a connection the
    // server dropped is made again first): the pipes hold what flows meanwhile. StopStreams
    // closes them, leaving the pipes open.
    void StartStreams();
    void StopStreams();
    bool StreamsRunning() const { return iRunning; }

    // Moves capture or playback to a device (0 = default); an unknown device is logged and the
    // default is used. 0, or a negative error.
    int SetInputDeviceAsCurrent(uint32_t id);
    int SetOutputDeviceAsCurrent(uint32_t id);
    void SetCurrentDevices(uint32_t inputId, uint32_t outputId);

    bool Mute() const { return iMute.load(); }
    void SetMute(bool mute) { iMute.store(mute); }

    // Called on the Qt main thread (queued, never on the sound thread) when a device comes or
    // goes.
    void SetDeviceListHandler(std::function<void()> handler);

  private:
    friend struct SoundDeviceHooks;
    enum class Dir { Input, Output };
    int SetDevice(Dir dir, uint32_t id);
    // With the lock held: (re)opens the stream of `dir` on `name` ("" = default).
    int OpenStream(Dir dir, const std::string& name);
    void CloseStream(Dir dir);
    // A connection again when the server went away since; true when there is one.
    bool Reconnect();
    void NotifyDeviceListChanged();
    void Reopen(Dir dir);

    static void ReadCb(pa_stream* s, size_t nbytes, void* self);
    static void WriteCb(pa_stream* s, size_t nbytes, void* self);
    static void StreamStateCb(pa_stream* s, void* self);
    static void MovedCb(pa_stream* s, void* self);

    std::shared_ptr<telvaro::audio::Pulse> iPulse;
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
    std::atomic<bool> iMute{false};
    bool iRunning = false;        // between TestDefaultAU and CloseDefaultAU
    bool iWaitForStreams = true;  // OpenStream waits until the stream runs
    bool iWaiting = false;        // it waits now; failures are its to report
    bool iConnectFailed = false;  // the last try to reach the sound server failed (and was logged)

    std::mutex iHandlerMutex;
    std::shared_ptr<std::function<void()>> iHandler;
    std::shared_ptr<int> iAlive;  // pending notices check it before running
};
