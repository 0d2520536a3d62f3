/*
 * Gives the rest of the engine one object for call audio; it forwards each request through the
 * loaded audio module to a PulseSoundDevice that is made on first need. The chosen input and
 * output ids are kept here as well, so choices made before the device exists are applied when it
 * is made. Device-list notices come in on the sound server's loop thread and are posted to the Qt
 * application's event loop; the weak handle on iAlive lets a queued notice see that this object is
 * gone.
 */
#include "telvaro/engine/audio/sound_device.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "audio_module.h"
#include "telvaro/engine/audio/audio_pipes.h"

using telvaro::audio::LoadAudioModule;

// With Connection::Now the device is made at once; otherwise the first call that needs it makes
// it.
SoundDevice::SoundDevice(Connection when) : iAlive(std::make_shared<int>(0)) {
    if (when == Connection::Now) (void)Device();
}

SoundDevice::~SoundDevice() {
    // The pipes are left alone: the owner may already have opened the next pair. The device goes
    // first, so no notice is raised while the rest goes.
    if (iDevice != nullptr) LoadAudioModule()->deleteDevice(iDevice);
    // With iAlive gone, any notice already queued to the Qt loop skips its handler.
    iAlive.reset();
}

void SoundDevice::Prepare() {
    (void)LoadAudioModule();
}

telvaro::audio::PulseSoundDevice* SoundDevice::Device() {
    if (iDevice != nullptr) return iDevice;
    // Without the module there is no device, and the callers then do nothing.
    const auto* module = LoadAudioModule();
    if (module == nullptr) return nullptr;
    iDevice = module->newDevice(&iMute, DeviceListChanged, this);
    // Choices made before it connected are checked now, as they would have been then.
    if (iInputId != 0) module->setDevice(iDevice, true, iInputId);
    if (iOutputId != 0) module->setDevice(iDevice, false, iOutputId);
    return iDevice;
}

void SoundDevice::CreateDefaultAU() {
    if (auto* device = Device()) LoadAudioModule()->connect(device);
}

void SoundDevice::TestDefaultAU(uint32_t inputId, uint32_t outputId) {
    // The device checks these as it opens them, not once more as it is made.
    iInputId = iOutputId = 0;
    if (auto* device = Device()) LoadAudioModule()->testDefault(device, inputId, outputId);
    // Stored afterwards, so a device made later applies them.
    iInputId = inputId;
    iOutputId = outputId;
}

void SoundDevice::CloseDefaultAU() {
    // The streams stop first, so their callbacks no longer use the pipes when the pipes close.
    StopStreams();
    telvaro::audio::CloseAudioPipes();
}

void SoundDevice::StartStreams() {
    if (auto* device = Device()) LoadAudioModule()->startStreams(device);
}

void SoundDevice::StopStreams() {
    if (iDevice != nullptr) LoadAudioModule()->stopStreams(iDevice);
}

bool SoundDevice::StreamsRunning() const {
    return iDevice != nullptr && LoadAudioModule()->streamsRunning(iDevice);
}

// The id is recorded even without a device; 0 is returned then.
int SoundDevice::SetDevice(bool input, uint32_t id) {
    (input ? iInputId : iOutputId) = id;
    if (iDevice == nullptr) return 0;
    return LoadAudioModule()->setDevice(iDevice, input, id);
}

int SoundDevice::SetInputDeviceAsCurrent(uint32_t id) {
    return SetDevice(true, id);
}

int SoundDevice::SetOutputDeviceAsCurrent(uint32_t id) {
    return SetDevice(false, id);
}

void SoundDevice::SetCurrentDevices(uint32_t inputId, uint32_t outputId) {
    SetDevice(true, inputId);
    SetDevice(false, outputId);
}

// A handler makes the device exist, since only the device watches the list. The handler is stored
// as a shared_ptr under the mutex, so DeviceListChanged can copy it and call it after releasing
// the lock; an empty handler clears it.
void SoundDevice::SetDeviceListHandler(std::function<void()> handler) {
    if (handler) (void)Device();
    std::lock_guard<std::mutex> guard(iHandlerMutex);
    iHandler = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
}

void SoundDevice::DeviceListChanged(void* self) {
    auto* d = static_cast<SoundDevice*>(self);
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard<std::mutex> guard(d->iHandlerMutex);
        handler = d->iHandler;
    }
    // Nothing is posted without a handler or a QCoreApplication.
    QCoreApplication* app = QCoreApplication::instance();
    if (!handler || app == nullptr) return;
    std::weak_ptr<int> alive = d->iAlive;
    QMetaObject::invokeMethod(
        app,
        [alive, handler] {
            if (alive.lock()) (*handler)();
        },
        Qt::QueuedConnection);
}
