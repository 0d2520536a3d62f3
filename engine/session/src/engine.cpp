/*
 * Engine owns the NPhone and the Relay delegate that the phone's event thread calls. The relay
 * passes events to Session and keeps handling_ above zero while they run. The destructor and
 * Release check that count: called from a slot while the event thread waits, they free the phone
 * later from the Qt event loop instead of at once. Start keeps the phone and starts sound only
 * when the main looper reported no start error. The remaining methods fill and query the identity
 * list and its registrations, and set the process-wide RTP port, codec preference and media
 * timeout.
 */
#include "telvaro/engine/session/engine.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include "telvaro/engine/phone.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/presence/pidf.h"
#include "telvaro/engine/sip/presence/presence.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/engine/sip/sdp.h"
#include "telvaro/platform/log.h"

namespace telvaro::engine {

// The event thread's delegate in front of the session: it counts the events under way, so that a
// release asked for by a slot waits until the event thread no longer waits for that slot. It may
// outlive its engine by one event, when a slot destroys the engine.
class Engine::Relay : public NMainLooperDelegate {
  public:
    Relay(Engine* engine, Session& session) : engine_(engine), session_(session) {}
    // Enter before and Leave after, so handling_ stays above zero for exactly as long as the
    // session and its slots run.
    void MLHandler(const QByteArray& event) override {
        Enter();
        session_.MLHandler(event);
        Leave();
    }
    void ManualRefresh(QByteArray& data) override {
        Enter();
        session_.ManualRefresh(data);
        Leave();
    }
    // Once detached, later Enter and Leave calls no longer touch the gone engine's counter.
    void Detach() { engine_ = nullptr; }

  private:
    void Enter() {
        if (engine_ != nullptr) ++engine_->handling_;
    }
    void Leave() {
        if (engine_ != nullptr) --engine_->handling_;
    }
    Engine* engine_;
    Session& session_;
};

// Splits a From header text into the display name (surrounding double quotes removed), the user
// and the host; "\"Desk\" <sip:101@host>" gives name Desk, user 101, host host. An empty or
// unparsable text, or a missing part, leaves those fields at their defaults.
Party ParseParty(const QByteArray& from) {
    Party party;
    osip_from_t* parsed = nullptr;
    if (from.isEmpty() || osip_from_init(&parsed) != 0) return party;
    if (osip_from_parse(parsed, from.constData()) == 0) {
        if (parsed->displayname != nullptr) {
            QString name = QString::fromUtf8(parsed->displayname);
            // The size check keeps a lone '"' from counting as both the opening and the closing
            // quote.
            if (name.size() >= 2 && name.startsWith(u'"') && name.endsWith(u'"'))
                name = name.mid(1, name.size() - 2);
            party.name = name;
        }
        if (parsed->url != nullptr) {
            if (parsed->url->username != nullptr)
                party.user = QString::fromUtf8(parsed->url->username);
            if (parsed->url->host != nullptr) party.host = QString::fromUtf8(parsed->url->host);
        }
    }
    // Reached after both a successful and a failed parse, so the parsed header is always freed.
    osip_from_free(parsed);
    return party;
}

Engine::Engine(Session& session)
    : session_(session), relay_(std::make_unique<Relay>(this, session)) {}

Engine::~Engine() {
    if (handling_ > 0) {
        // Destroyed from inside a slot: the event thread waits for that slot, so the engine is
        // released once control is back in the event loop (its events find no delegate by then).
        relay_->Detach();
        relay_.release()->deleteLater();
        // The phone is deleted by a queued call on the application object, so it outlives the slot
        // the event thread is still waiting for.
        if (NPhone* phone = phone_.release())
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [phone] { delete phone; }, Qt::QueuedConnection);
        return;
    }
    // With no event under way the phone goes at once; relay_ is then destroyed with the engine's
    // members.
    phone_.reset();
}

bool Engine::Start(const std::string& stun_server, uint32_t input_device, uint32_t output_device) {
    // A second Start while a phone exists does nothing and reports success.
    if (phone_) return true;
    phone_ = std::make_unique<NPhone>();
    phone_->StartCommunication(relay_.get(), stun_server);
    // A non-empty StartError means the looper failed; the phone is dropped again and the text
    // stays in start_error_.
    start_error_ = phone_->MainLooper()->StartError();
    if (!start_error_.empty()) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Engine,
                             "engine not started: %s", start_error_.c_str());
        phone_.reset();
        return false;
    }
    phone_->StartSound(input_device, output_device);
    return true;
}

void Engine::StopSound() {
    if (phone_) phone_->StopSound();
}

void Engine::Release() {
    if (!phone_) return;
    // Inside a slot the release is queued on the relay, and only once, since release_pending_
    // folds repeated requests. The queued call runs Release again, which either finds handling_
    // back at zero or queues itself again.
    if (handling_ > 0) {
        if (release_pending_) return;
        release_pending_ = true;
        QMetaObject::invokeMethod(
            relay_.get(),
            [this] {
                release_pending_ = false;
                Release();
            },
            Qt::QueuedConnection);
        return;
    }
    phone_.reset();
}

int Engine::Register(const AccountCredentials& account) {
    // Needs both user and server. User 101 and server pbx give identity sip:101@pbx and registrar
    // sip:pbx, with the user as auth user and the same password in both fields.
    if (account.user.empty() || account.server.empty()) return -1;
    sip_account a;
    a.auth_user = a.user = account.user;
    a.password = a.user_password = account.password;
    a.domain = account.server;
    a.identity = "sip:" + account.user + "@" + account.server;
    a.registrar = "sip:" + account.server;
    const int id = sip_account_add(a);
    if (id < 0) return -1;
    // An identity whose registration cannot be sent is removed again, so a -1 result leaves no
    // identity behind.
    if (session_.RegisterAccount(id) < 0) {
        sip_account_remove(id, SIP_ACCOUNT_BY_ID);
        return -1;
    }
    return id;
}

// Counts only calls whose hangup_call returned 0; records without an event or cid are skipped. The
// lines are reported here because this runs outside an event.
int Engine::HangUpAll() {
    int ended = 0;
    for (call& rec : call_table) {
        if (rec.last_event == 0 || rec.cid <= 0) continue;
        if (hangup_call(rec.cid) == 0) ++ended;
    }
    session_.RefreshLines();
    return ended;
}

bool Engine::UnregisterAll() {
    // False without a phone or without identities; otherwise true only when
    // unregister_all_accounts returns 1.
    return phone_ != nullptr && sip_account_count() > 0 && unregister_all_accounts() == 1;
}

void Engine::DropIdentity(int id) {
    const std::optional<sip_account> a = sip_account_find(id, SIP_ACCOUNT_BY_ID);
    if (!a) return;
    // The registration is removed under the eXosip lock, and only while a phone runs and the
    // identity has a registration id; the identity itself is removed in every case.
    if (phone_ && a->reg_id >= 0) {
        eXosip_lock();
        eXosip_register_remove(a->reg_id);
        eXosip_unlock();
    }
    sip_account_remove(id, SIP_ACCOUNT_BY_ID);
}

int Engine::RegisteredCount() const {
    return sip_account_count_registered();
}

QStringList Engine::RegisteredUsers() const {
    QStringList users;
    for (int pos = 0, n = sip_account_count(); pos < n; ++pos) {
        const std::string user = sip_account_registered_username(pos, SIP_ACCOUNT_BY_POSITION);
        if (!user.empty()) users << QString::fromStdString(user);
    }
    return users;
}

void Engine::SetLocalRtpPort(const QString& port) {
    // At most 8 characters are kept: "123456789" is stored as "12345678".
    local_rtp_port_text = port.left(8).toStdString();
}

void Engine::SetCodecPreference(int codec) {
    codec_preference = codec;
}

int Engine::CodecPreference() {
    return codec_preference;
}

void Engine::SetRtpTimeout(int seconds) {
    // The session's media watch reads this every second; 30 ends a silent call after 30000 ms.
    engine_config.rtp_timeout = seconds;
}

int Engine::RtpTimeout() {
    return engine_config.rtp_timeout;
}

int Engine::UnregisterAt(int position) {
    return unregister_account(position);
}

int Engine::IdentityCount() const {
    return sip_account_count();
}

void Engine::PublishClosed() {
    if (phone_) publish_presence_status(PRESENCE_CLOSED);
}

}  // namespace telvaro::engine
