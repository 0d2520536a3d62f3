/*
 * Wraps one tone player from the module. NSound forwards play, stop and isPlaying through the
 * module table, and turns the module's sound-thread end notice into a delegate call on the Qt main
 * thread. The shared iAlive token lets a queued notice see that its NSound is gone.
 */
#include "telvaro/engine/audio/nsound.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "audio_module.h"

using telvaro::audio::LoadAudioModule;

std::unique_ptr<NSound> NSound::initWithContentsOfFile(const std::string& path, uint32_t outputId) {
    const auto* module = LoadAudioModule();
    if (module == nullptr) return nullptr;
    std::unique_ptr<NSound> sound(new NSound);
    // The player gets this NSound's address as its context so that Ended can find it; the heap
    // allocation keeps that address fixed.
    sound->iTone = module->openTone(path.c_str(), outputId, Ended, sound.get());
    if (sound->iTone == nullptr) return nullptr;
    return sound;
}

NSound::~NSound() {
    // The tone goes first, so no end is reported while the rest goes.
    if (iTone != nullptr) LoadAudioModule()->deleteTone(iTone);
    // Dropping the only strong reference expires every weak copy held by queued notices.
    iAlive.reset();
}

bool NSound::play() {
    return LoadAudioModule()->play(iTone);
}

void NSound::stop() {
    LoadAudioModule()->stop(iTone);
}

bool NSound::isPlaying() const {
    return LoadAudioModule()->isPlaying(iTone);
}

void NSound::Ended(void* self) {
    auto* sound = static_cast<NSound*>(self);
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    // Only a weak reference travels with the notice, so the queued lambda does not keep the NSound
    // alive and skips one that was destroyed.
    std::weak_ptr<int> alive = sound->iAlive;
    QMetaObject::invokeMethod(
        app,
        [alive, sound] {
            // takeEnd drops an end that a later play() or stop() overrode, so the delegate hears
            // about each finished playing once.
            if (!alive.lock() || !LoadAudioModule()->takeEnd(sound->iTone)) return;
            if (sound->iDelegate != nullptr) sound->iDelegate->didFinishPlaying(sound);
        },
        Qt::QueuedConnection);
}

uint32_t NSound::BuiltInDeviceID() {
    const auto* module = LoadAudioModule();
    return module != nullptr ? module->builtInDeviceId() : 0;
}
