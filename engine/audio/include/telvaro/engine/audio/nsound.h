// Plays one sound file (ring tone, ring-back, status tone) once on an output device, apart from
// the call audio. Replaying is the delegate's business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace telvaro::audio {
class PulseTone;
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
    bool isPlaying() const;
    // Not owned; null for none.
    void setDelegate(NSoundDelegate* delegate) { iDelegate = delegate; }

    // The first output whose name begins with "Built-in", else the last output listed; 0 when
    // there is none.
    static uint32_t BuiltInDeviceID();

  private:
    NSound() = default;
    static void Ended(void* self);

    telvaro::audio::PulseTone* iTone = nullptr;
    NSoundDelegate* iDelegate = nullptr;
    std::shared_ptr<int> iAlive = std::make_shared<int>(0);
};
