// The engine a window runs, seen through plain ids and texts: the owner of NPhone and the requests
// a window makes of the engine as a whole. Main thread only.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>

class NPhone;

namespace telvaro::engine {

class Session;

// An account as a window hands it over to be registered.
struct AccountCredentials {
    std::string user;
    std::string password;
    std::string server;  // host with an optional ":port"
};

// The parts of a From header as osip parses it; empty parts when the text does not parse.
struct Party {
    QString name;  // display name, without quotes
    QString user;
    QString host;
};
Party ParseParty(const QByteArray& from);

class Engine {
  public:
    explicit Engine(Session& session);
    // Releases the engine; from inside a session slot, once that slot has returned.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool Running() const { return phone_ != nullptr; }
    NPhone* Phone() const { return phone_.get(); }

    // Starts the SIP stack and its event thread, whose events reach the session, then sound on
    // the given devices (0: the defaults). A running engine is kept. False when the stack did not
    // start: nothing is kept (the next Start tries again) and StartError says why.
    bool Start(const std::string& stun_server, uint32_t input_device, uint32_t output_device);
    const std::string& StartError() const { return start_error_; }
    void StopSound();
    // Stops the event thread (a pending hand-off is given up first), shuts the stack down and
    // closes sound. Asked from inside a session slot, while the event thread waits for that slot,
    // the release happens as soon as the slot has returned.
    void Release();
    // True while an event is being handled (the event thread waits).
    bool Handling() const { return handling_ > 0; }

    // Adds a SIP identity for the account and registers it: the identity id, or -1.
    int Register(const AccountCredentials& account);
    // Ends the call of every line that holds one; the number of calls ended.
    int HangUpAll();
    // Unregisters every identity: true when unregistrations are under way, false when there were
    // none to send.
    bool UnregisterAll();
    // Removes an identity and the stack's registration of it, without unregistering (for one
    // that is not registered: nothing is left to refresh or retry it).
    void DropIdentity(int id);
    int RegisteredCount() const;
    // The user names of the registered identities, in list order.
    QStringList RegisteredUsers() const;
    int IdentityCount() const;
    // The local RTP port every offer and answer names (digits, at most 8 characters).
    static void SetLocalRtpPort(const QString& port);
    // The codec offered first in new calls (1 PCMU, 2 PCMA, 3 GSM, 4 G726).
    static void SetCodecPreference(int codec);
    static int CodecPreference();
    // How long a call whose peer sends nothing is kept (seconds; the session's media watch).
    static void SetRtpTimeout(int seconds);
    static int RtpTimeout();
    // Unregisters the identity at a position of the identity list: -1 when it was not
    // registered (nothing was sent).
    int UnregisterAt(int position);
    // Tells every watcher that this side is closed (while the stack still runs).
    void PublishClosed();

    // Calls, as a window asks for them (calls.cpp). Lines are 1..CALL_LINES, 0 is "no line"; a
    // request about a line out of range does nothing. What changes a line's state without an
    // event is reported by RefreshLines (the session's lineChanged).
    void RefreshLines();
    // The first line free for a new call, or 0.
    int FreeLine() const;
    int LineState(int line) const;
    // True when the line has a call record or is selected (LINE_ON).
    bool LineInUse(int line) const;
    bool AnyLineIn(int state) const;
    // Selecting and releasing a line on screen: LINE_OFF <-> LINE_ON, nothing else is touched.
    void SelectLine(int line);
    void ReleaseLine(int line);
    // Sets the state of the line as shown while its record lives (a declined newcomer, a call
    // ended by the window), without touching the call.
    void SetLineState(int line, int state);
    // Frees the record of a line whose call ended, the line taking `state`.
    void FreeEndedLine(int line, int state);
    // The line's call id, 0 without a call.
    int CallIdOf(int line) const;
    // Claims a free line for dialling (LINE_CALLING): false when it cannot be claimed.
    bool ClaimLine(int line);
    // Sends an INVITE to number@server for the claimed line, offering the stored RTP port: the
    // call id, or -1 when nothing was sent.
    int Dial(const QString& number, const QString& server);
    // A claimed line whose INVITE was not sent goes back to LINE_ON.
    void GiveBackLine(int line);
    // Answers the line's ringing call (0: the first ringing one): false when none was answered.
    bool Answer(int line);
    // Ends the call of a call id.
    void HangUpCall(int cid);
    void Hold(int line);
    void Resume(int line);
    // Puts on hold the first call other than `line`'s that talks and is not held: its call id, or
    // -1 when none.
    int HoldOtherTalkingCall(int line);
    // Holds every call active on another line than `line` (the answered call takes the sound).
    void HoldActiveExcept(int line);
    // A DTMF digit in the line's dialog when the line talks.
    void SendDigit(int line, char digit);
    // The codec of the line's call (1 PCMU, 2 PCMA, 3 GSM, 4 G726), 0 when none or not talking.
    int CodecOf(int line) const;

    // Sound, for a running engine (nothing otherwise).
    void PlayTone(const QString& name, float delay, bool full_path, uint32_t output);
    void StopTone();
    bool Muted() const;
    void SetMute(bool mute);
    void SetSoundDevices(uint32_t input, uint32_t output);

  private:
    class Relay;
    Session& session_;
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<NPhone> phone_;
    int handling_ = 0;
    bool release_pending_ = false;
    std::string start_error_;
};

}  // namespace telvaro::engine
