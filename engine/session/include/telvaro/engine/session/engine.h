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
    // Tells every watcher that this side is closed (while the stack still runs).
    void PublishClosed();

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
