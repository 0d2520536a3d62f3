// Plays one sound file (ring tone, ring-back, status tone) once on an output device, apart from
// the call audio. Replaying is the delegate's business.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct pa_stream;
struct pa_operation;
struct sf_private_tag;

namespace telvaro::audio {
class Pulse;
}

class NSound;

class NSoundDelegate {
  public:
    // On the Qt main thread, once per playing that reached its end (not after stop()). The
    // player may be deleted here.
    virtual void didFinishPlaying(NSound* sound) = 0;

  protected:
    ~NSoundDelegate() = default;
};

class NSound {
  public:
    // Null when the file cannot be read or no output can play it; the reason is printed.
    // `outputId` 0 plays on the built-in output device.
    static std::unique_ptr<NSound> initWithContentsOfFile(const std::string& path,
                                                          uint32_t outputId);
    ~NSound();
    NSound(const NSound&) = delete;
    NSound& operator=(const NSound&) = delete;

    // Plays from the start; false (printed) when the output cannot start.
    bool play();
    // Ends the playing at once, without telling the delegate; never waits for the server.
    void stop();
    // True unless stopped, or finished and reported (so also before the first play()).
    bool isPlaying() const { return iStopped.load() != 2; }
    // Not owned; null for none.
    void setDelegate(NSoundDelegate* delegate) { iDelegate = delegate; }

    // The first output whose name begins with "Built-in", else the last output listed; 0 when
    // there is none.
    static uint32_t BuiltInDeviceID();

  private:
    NSound() = default;
    bool Open(const std::string& path, uint32_t outputId);
    // With the lock held, on the loop thread or not: writes up to `nbytes` of the file.
    void Fill(size_t nbytes);
    void didFinishPlaying();

    static void WriteCb(pa_stream* s, size_t nbytes, void* self);
    static void StateCb(pa_stream* s, void* self);
    static void DrainCb(pa_stream* s, int success, void* self);

    std::shared_ptr<telvaro::audio::Pulse> iPulse;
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
    NSoundDelegate* iDelegate = nullptr;
    std::shared_ptr<int> iAlive = std::make_shared<int>(0);
};
