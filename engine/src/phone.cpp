/*
 * Runs one phone's media side: it holds the signalling looper, a sound device with its audio
 * pipes, and a sound-file player that can repeat. Sound is started and stopped as a whole by
 * StartSound and StopSound. In between, UseSound counts users and runs the device's streams only
 * while that count is above zero. The count changes even while no device exists, so StartSound
 * starts streams at once for users who asked earlier. A file player that finishes either releases
 * itself or re-arms a single-shot timer that plays it again. A process-wide atomic records which
 * phone last started sound.
 */
#include "telvaro/engine/phone.h"
#include "telvaro/engine/audio/audio_pipes.h"
#include "telvaro/engine/audio/sound_files.h"

#include <algorithm>
#include <atomic>

// The replay timer is single-shot, so each finished playback schedules at most one more play. The
// timeout lambda checks the player because StopPlayingFile may have released it.
NPhone::NPhone() {
    engine_config = engine_config_t{};
    engine_config.identity = "identity";
    engine_config.transport = 0;
    replay_timer_.setSingleShot(true);
    QObject::connect(&replay_timer_, &QTimer::timeout, this, [this] {
        if (iFilePlayer) iFilePlayer->play();
    });
}

namespace {
// Holds the phone that most recently called StartSound. It is null before any call and after that
// phone's destructor.
std::atomic<NPhone*> g_sound_owner{nullptr};
}

// File playback is stopped first, which clears the player's delegate before this object goes away.
// The compare-exchange clears the owner only if it is still this phone, so a newer owner is left
// in place.
NPhone::~NPhone() {
    StopPlayingFile();
    iMainLooper.reset();
    StopSound();
    NPhone* self = this;
    g_sound_owner.compare_exchange_strong(self, nullptr);
}

NPhone* NPhone::SoundOwner() {
    return g_sound_owner.load();
}

// The old looper is destroyed before the new one is built, so two never exist at once. The result
// is always true.
bool NPhone::StartCommunication(NMainLooperDelegate* delegate, const std::string& stun_server) {
    iMainLooper.reset();
    iMainLooper = std::make_unique<NMainLooper>(delegate, stun_server);
    return true;
}

// StopSound first closes any earlier device and pipes. This phone is recorded as owner even if
// opening the pipes then fails.
void NPhone::StartSound(uint32_t input_id, uint32_t output_id) {
    StopSound();
    g_sound_owner.store(this);
    // The sound server's client is loaded and connected by the first tone or call.
    iSoundDevice = std::make_unique<SoundDevice>(SoundDevice::Connection::WhenNeeded);
    // Without pipes there is nothing to carry sound; calls still signal.
    if (telvaro::audio::OpenAudioPipes() != 0) return;
    iSoundDevice->SetupParameters();
    iSoundDevice->SetCurrentDevices(input_id, output_id);
    // Streams start here only if UseSound(true) was counted before this call.
    if (sound_users_ > 0) iSoundDevice->StartStreams();
}

// The count is clamped at zero: with 0 users, a release gives max(0, -1) = 0. While there is no
// device or the capture pipe's first descriptor is negative, only the count changes. The result is
// true only when this call started the streams and they run unmuted; every other path returns
// false.
bool NPhone::UseSound(bool use) {
    sound_users_ = std::max(0, sound_users_ + (use ? 1 : -1));
    if (!iSoundDevice || capture_pipe[0] < 0) return false;
    if (sound_users_ > 0 && !iSoundDevice->StreamsRunning()) {
        iSoundDevice->StartStreams();
        return iSoundDevice->StreamsRunning() && !iSoundDevice->Mute();
    }
    if (sound_users_ == 0 && iSoundDevice->StreamsRunning()) {
        iSoundDevice->StopStreams();
        // What the last call left unplayed or unsent must not open the next one.
        telvaro::audio::DrainAudioPipes();
    }
    return false;
}

// The pipes are closed whether or not a device exists. This does not clear the sound owner.
void NPhone::StopSound() {
    if (iSoundDevice) {
        iSoundDevice->CloseDefaultAU();
        iSoundDevice.reset();
    }
    telvaro::audio::CloseAudioPipes();
}

// A null name leaves current playback untouched. Any other name stops it first, so if neither file
// opens, nothing plays afterwards. The delegate is set so that didFinishPlaying is called when
// playback finishes.
void NPhone::PlayFile(const char* name, float delay, bool full_path, uint32_t output_id) {
    if (name == nullptr) return;
    StopPlayingFile();
    std::unique_ptr<NSound> player =
        NSound::initWithContentsOfFile(telvaro::audio::SoundFilePath(name, full_path), output_id);
    // An own ring tone that does not open rings with the built-in one rather than not at all.
    if (!player && full_path)
        player = NSound::initWithContentsOfFile(
            telvaro::audio::SoundFilePath(kBuiltInRingTone, false), output_id);
    if (!player) return;
    iFilePlayer = std::move(player);
    iSoundDelay = delay;
    iFilePlayer->setDelegate(this);
    iFilePlayer->play();
}

// Finish reports from a player that has since been replaced are ignored. The delay is in seconds
// and the timer takes milliseconds, so a delay of 2.5 gives 2500.
void NPhone::didFinishPlaying(NSound* sound) {
    if (sound != iFilePlayer.get()) return;
    if (iSoundDelay <= 0) {
        StopPlayingFile();
        return;
    }
    replay_timer_.start(static_cast<int>(iSoundDelay * 1000));
}

// Stopping the timer first keeps a pending replay from firing on a released player. The delegate
// is cleared before stop() so no finish report reaches this object afterwards.
void NPhone::StopPlayingFile() {
    replay_timer_.stop();
    if (!iFilePlayer) return;
    iFilePlayer->setDelegate(nullptr);
    if (iFilePlayer->isPlaying()) iFilePlayer->stop();
    iFilePlayer.reset();
}
