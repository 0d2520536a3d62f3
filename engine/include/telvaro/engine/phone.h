// The engine owner (NPhone) and the SIP event thread (NMainLooper).
//
// NPhone starts the SIP stack through NMainLooper, owns sound (the audio pipes and the sound
// device) and plays tones. NMainLooper runs the SIP event thread: it waits for stack events,
// answers what the engine answers by itself and hands every other event to its delegate on the
// delegate's (main) thread, waiting until it has been handled.
#pragma once

#include <eXosip2/eXosip.h>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "telvaro/engine/audio/nsound.h"
#include "telvaro/engine/audio/sound_device.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct engine_config_t {
    std::string identity;  // the stack starts only when this is not empty
    int transport = 0;     // 0: UDP
    int sip_port = 0;      // local SIP port; 0: the system chooses
    // Timers, in seconds (tests shorten them):
    int ring_timeout = 180;   // an incoming call nobody answers is declined (480) after this
    int rtp_timeout = 60;     // a call whose peer sent no RTP or RTCP this long is ended
    int register_retry = 30;  // base of the backoff after a failed registration
};
extern engine_config_t engine_config;

// Receives the events on the thread it lives in. The event thread blocks while either method runs,
// so they may read the event's messages and change the call table freely, but must not wait for
// the event thread (nor release the engine).
class NMainLooperDelegate : public QObject {
  public:
    using QObject::QObject;
    // `event`: a byte copy of an eXosip_event_t; its message pointers are valid until return.
    virtual void MLHandler(const QByteArray& event) = 0;
    // Appends the int 1 once the presence subscriptions were renewed; left empty, it is asked
    // again on the next pass.
    virtual void ManualRefresh(QByteArray& data) = 0;
};

class NMainLooper {
  public:
    // Starts the stack, the NAT discovery (when `stun_server` is set) and the event thread.
    NMainLooper(NMainLooperDelegate* delegate, const std::string& stun_server);
    // Release: stops the thread, then shuts the stack down.
    ~NMainLooper();
    NMainLooper(const NMainLooper&) = delete;
    NMainLooper& operator=(const NMainLooper&) = delete;

    bool Running() const { return iThreadWorking; }
    // Why the stack or its thread did not start; empty once they run.
    const std::string& StartError() const { return start_error_; }

  private:
    void MainLoop();
    // Runs `fn` on the delegate's thread and waits for it; false (fn never runs) when the engine
    // stops first.
    bool HandOff(const std::function<void()>& fn);
    // One event, with the stack lock not held.
    void Act(eXosip_event_t* event);
    void Forward(eXosip_event_t* event);
    bool Stopping() const;

    int iPipe[2] = {-1, -1};
    std::atomic<bool> iThreadWorking{false};
    QPointer<NMainLooperDelegate> iDelegate;
    bool stack_started_ = false;
    std::string start_error_;
    std::thread thread_;
    struct HandOffState {
        std::mutex mutex;
        std::condition_variable cv;
        bool stopping = false;
    };
    std::shared_ptr<HandOffState> handoff_ = std::make_shared<HandOffState>();
};

// The ring tone of the resources.
inline constexpr const char* kBuiltInRingTone = "ringTone.wav";

class NPhone : public QObject, public NSoundDelegate {
  public:
    // initWithData: clears the configuration, identity key "identity", UDP.
    NPhone();
    ~NPhone() override;

    // Replaces a running event thread and stack with new ones for `delegate`; always true.
    bool StartCommunication(NMainLooperDelegate* delegate, const std::string& stun_server = {});
    // Opens the audio pipes and the sound device on the given devices (0: the defaults). The
    // device's streams run only while a call's media uses them (UseSound).
    void StartSound(uint32_t input_id = 0, uint32_t output_id = 0);
    void StopSound();
    // A call's media starts (true) or stops (false) using the pipes: the first user opens the
    // device's streams before its first frame, the last one closes them. True when this use
    // started the streams of an unmuted device: its first captured frame is still to come.
    bool UseSound(bool use);
    // The engine owner whose sound the calls' media use (the last one that started sound).
    static NPhone* SoundOwner();

    // Plays `name` from the ring-tone folder (full_path) or the resources on `output_id`; a delay
    // above 0 replays it after that many seconds until StopPlayingFile. A ring tone that does not
    // open plays the built-in ring tone instead.
    void PlayFile(const char* name, float delay, bool full_path, uint32_t output_id);
    void StopPlayingFile();
    void didFinishPlaying(NSound* sound) override;

    NMainLooper* MainLooper() { return iMainLooper.get(); }
    SoundDevice* GetSoundDevice() { return iSoundDevice.get(); }

  private:
    std::unique_ptr<SoundDevice> iSoundDevice;
    int sound_users_ = 0;
    std::unique_ptr<NSound> iFilePlayer;
    float iSoundDelay = 0;
    std::unique_ptr<NMainLooper> iMainLooper;
    QTimer replay_timer_;
};
