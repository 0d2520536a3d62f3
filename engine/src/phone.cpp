#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "telvaro/engine/call_media.h"
#include "telvaro/engine/phone.h"
#include "telvaro/platform/paths.h"

namespace {

PhoneSoundBackend& backend() {
    static PhoneSoundBackend b;
    return b;
}

bool open_pipe(int (&fds)[2]) {
    if (pipe(fds) != 0) {
        fds[0] = fds[1] = -1;
        return false;
    }
    for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

void close_pipe(int (&fds)[2]) {
    for (int& fd : fds) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

std::filesystem::path tone_path(const char* name, bool full_path) {
    namespace fs = std::filesystem;
    if (full_path) {
        // A ring tone the user added wins over the one shipped with the same name.
        if (auto user = telvaro::paths::UserRingToneDir()) {
            std::error_code ec;
            if (fs::exists(*user / name, ec)) return *user / name;
        }
        return telvaro::paths::DataRoot() / "Contents" / "RingTone" / name;
    }
    return telvaro::paths::DataRoot() / "Contents" / "Resources" / name;
}

}  // namespace

void set_phone_sound_backend(PhoneSoundBackend b) {
    backend() = std::move(b);
}

NPhone::NPhone() {
    engine_config = engine_config_t{};
    engine_config.identity = "identity";
    engine_config.transport = 0;
    replay_timer_.setSingleShot(true);
    QObject::connect(&replay_timer_, &QTimer::timeout, this, [this] {
        if (iFilePlayer) iFilePlayer->Play();
    });
}

NPhone::~NPhone() {
    StopPlayingFile();
    iMainLooper.reset();
    StopSound();
}

bool NPhone::StartCommunication(NMainLooperDelegate* delegate, const std::string& stun_server) {
    iMainLooper.reset();
    iMainLooper = std::make_unique<NMainLooper>(delegate, stun_server);
    return true;
}

void NPhone::StartSound(const std::string& input, const std::string& output) {
    StopSound();
    if (!open_pipe(capture_pipe_) || !open_pipe(playback_pipe_)) {
        close_pipe(capture_pipe_);
        close_pipe(playback_pipe_);
        return;
    }
    call_media_set_pipes(capture_pipe_[0], playback_pipe_[1]);
    if (backend().open_device)
        iSoundDevice = backend().open_device(capture_pipe_[1], playback_pipe_[0], input, output);
}

void NPhone::StopSound() {
    iSoundDevice.reset();
    call_media_set_pipes(-1, -1);
    close_pipe(capture_pipe_);
    close_pipe(playback_pipe_);
}

void NPhone::PlayFile(const char* name, float delay, bool full_path, const std::string& output) {
    if (name == nullptr) return;
    StopPlayingFile();
    if (!backend().open_tone) return;
    std::unique_ptr<PhoneTone> player = backend().open_tone(tone_path(name, full_path), output);
    if (!player) return;
    iFilePlayer = std::move(player);
    iSoundDelay = delay;
    const unsigned generation = ++tone_generation_;
    // Queued: the player is not released from inside its own callback.
    iFilePlayer->finished = [this, generation] {
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation == tone_generation_) didFinishPlaying();
            },
            Qt::QueuedConnection);
    };
    iFilePlayer->Play();
}

void NPhone::didFinishPlaying() {
    if (iSoundDelay <= 0) {
        StopPlayingFile();
        return;
    }
    replay_timer_.start(static_cast<int>(iSoundDelay * 1000));
}

void NPhone::StopPlayingFile() {
    replay_timer_.stop();
    ++tone_generation_;
    if (!iFilePlayer) return;
    iFilePlayer->finished = nullptr;
    iFilePlayer->Stop();
    iFilePlayer.reset();
}
