// The sound device: captures from the chosen input into the capture pipe and plays the playback
// pipe on the chosen output while its streams run, over the PulseAudio client library (in the
// sound module, loaded when first needed). Between runs it only keeps the connection that
// watches the device list, so an idle phone leaves the sound server idle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace telvaro::audio {
class PulseSoundDevice;
}

class SoundDevice {
  public:
    // When it reaches the sound server: at once (and it watches the device list from there on),
    // or only once streams, a device list notice or a connection are asked for, so that a phone
    // that never sounds never loads the server's client.
    enum class Connection { Now, WhenNeeded };
    explicit SoundDevice(Connection when = Connection::Now);
    ~SoundDevice();
    SoundDevice(const SoundDevice&) = delete;
    SoundDevice& operator=(const SoundDevice&) = delete;

    // Connects to the sound server.
    void CreateDefaultAU();
    // The pipes' format is fixed (8000 Hz mono S16 host order); kept for the caller's order of
    // calls.
    void SetupParameters() {}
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
    bool StreamsRunning() const;

    // Moves capture or playback to a device (0 = default); an unknown device is logged and the
    // default is used. 0, or a negative error. Before the first connection of a WhenNeeded
    // device the choice is only kept (0), and checked when it connects.
    int SetInputDeviceAsCurrent(uint32_t id);
    int SetOutputDeviceAsCurrent(uint32_t id);
    void SetCurrentDevices(uint32_t inputId, uint32_t outputId);

    bool Mute() const { return iMute.load(); }
    void SetMute(bool mute) { iMute.store(mute); }

    // Called on the Qt main thread (queued, never on the sound thread) when a device comes or
    // goes. Setting one connects.
    void SetDeviceListHandler(std::function<void()> handler);

    // Loads the sound server's client ahead of the first stream (when a call rings), so that
    // the stream does not wait for it.
    static void Prepare();

  private:
    // The module's device, made (and connected) on first use; null when the module is missing.
    telvaro::audio::PulseSoundDevice* Device();
    int SetDevice(bool input, uint32_t id);
    static void DeviceListChanged(void* self);

    telvaro::audio::PulseSoundDevice* iDevice = nullptr;
    uint32_t iInputId = 0;
    uint32_t iOutputId = 0;
    std::atomic<bool> iMute{false};

    std::mutex iHandlerMutex;
    std::shared_ptr<std::function<void()>> iHandler;
    std::shared_ptr<int> iAlive;  // pending notices check it before running
};
