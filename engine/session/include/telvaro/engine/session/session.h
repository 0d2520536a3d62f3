// The engine seen from a window: one object that takes the SIP event thread's events, keeps the
// bookkeeping every front end needs and reports it as Qt signals on the main thread. Whoever owns
// the NPhone passes it the events through a looper delegate of its own (Engine's, or the tool's);
// window and tool sit on the same code.
//
// For each event handed to MLHandler, in this order:
//   1. the call table applies it (dispatch_call_event); `line` is the event's line afterwards;
//   2. a call that failed (request, server or global failure, redirection) or closed and still
//      holds its line frees it, which takes ReleasedLineState() (LINE_OFF by default; a window
//      whose line stays selected passes LINE_ON); a held line whose call closed always goes to
//      LINE_OFF, as does every line the call table freed itself;
//   3. registration success renews the period and marks the identity registered, failure marks
//      it failed;
//   4. eventReceived(SessionEvent) carries the raw record (session_event.h), for the tools that
//      read the SIP messages themselves;
//   5. the signal of the event's kind: registrationFailed then registrationChanged, incomingCall,
//      callRinging,
//      callAnswered, callConnected, callNoAnswer, callFailed, callClosed, messageReceived,
//      presenceChanged, subscriptionFailed;
//   6. lineChanged(line) for every line whose state differs from the last one reported;
//   7. responseReceived for an event with a response (subscription failures excepted).
// A call whose peer sent no RTP or RTCP for engine_config.rtp_timeout seconds while active, or
// while held when that peer has sent RTCP before (held, only RTCP flows), is ended with BYE and
// its line freed, reported as an event of type EXOSIP_CALL_TIMEOUT with status 408
// (eventReceived, callFailed, responseReceived, lineChanged).
// Every signal is emitted while the SIP event thread waits, so a slot connected directly (the
// default within the main thread) may read the event's messages and change the call table; it must
// not wait for the event thread. Message pointers in a SessionEvent are dangling once it returns.
//
// Lines are numbered 1..CALL_LINES; 0 is "no line". Identities are the ids of sip_account_add.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>
#include <map>

#include "telvaro/engine/sip/calltable.h"

namespace telvaro::engine {

struct SessionEvent;  // session_event.h

class Session : public QObject {
    Q_OBJECT

  public:
    explicit Session(QObject* parent = nullptr);
    ~Session() override;

    // Applies one event: a byte copy of an eXosip_event_t (the looper's hand-off, or a record the
    // caller built itself, e.g. a registration failure of a login that never reached SIP).
    void MLHandler(const QByteArray& event);
    // A registration failure of a login that never reached SIP: no registration, no response.
    void ReportLoginFailure();
    // Runs the presence renewal set with SetPresenceRefresh and appends the int 1 when it reports
    // that it ran; without one, `data` stays empty.
    void ManualRefresh(QByteArray& data);

    // The renewal of ManualRefresh: true when the subscriptions were renewed.
    void SetPresenceRefresh(std::function<bool()> refresh);

    // State a line freed by a failed or closed call takes (step 2).
    void SetReleasedLineState(int state);
    int ReleasedLineState() const { return released_state_; }

    // register_account for an identity id, remembering which identity the registration belongs to
    // (its unregistration still names it after the identity was removed). The registration id,
    // or -1.
    int RegisterAccount(int id);
    // The identity of a registration id (from RegisterAccount, an earlier event or the identity
    // list), or -1.
    int IdentityOf(int rid) const;
    // Last registration state seen for an identity (REGISTRATION_*), REGISTRATION_NONE when none.
    int RegistrationState(int id) const;

    // Emits lineChanged for every line whose state changed since it was last reported; call it
    // after changing the call table outside an event (placing or ending a call).
    void RefreshLines();
    // The state last reported for line 1..CALL_LINES (LINE_OFF before any report).
    int ReportedLineState(int line) const;

  Q_SIGNALS:
    void eventReceived(const telvaro::engine::SessionEvent& event);
    void lineChanged(int line);
    // `state`: REGISTRATION_REGISTERED, REGISTRATION_FAILED or REGISTRATION_TERMINATED.
    void registrationChanged(int id, int state);
    // Just before registrationChanged(id, REGISTRATION_FAILED): the server's answer, or code 0
    // when none came (no answer, or a login that never reached SIP).
    void registrationFailed(int id, int code, const QByteArray& reason);
    // A new incoming INVITE; `caller` is its From header as text (empty when it does not print).
    void incomingCall(int line, int cid, const QByteArray& caller);
    void callRinging(int line, int cid);
    // Our INVITE was answered.
    void callAnswered(int line, int cid);
    // An incoming call we answered got its ACK.
    void callConnected(int line, int cid);
    void callNoAnswer(int line, int cid);
    // Request, server or global failure of a call, its redirection, or its timeout (no ACK for
    // our 2xx, no answer to a re-INVITE, no media from the peer: code 408), or an answer without
    // audio we can play (CALL_ANSWERED, code 488; the call was ended); `type` is the event type.
    // `line` is the call's line (freed by now), 0 when it had none. `setting_up`: the call was
    // not connected yet (or the call table freed its line and no state is left to tell).
    void callFailed(int line, int cid, int type, int code, const QByteArray& reason,
                    bool setting_up);
    void callClosed(int line, int cid);
    // A MESSAGE request outside a dialog: its From URI and its body, both as received.
    void messageReceived(const QByteArray& from, const QByteArray& body);
    // A NOTIFY updated the outgoing subscription `sid` (find_subscription_by_sid).
    void presenceChanged(int sid);
    // A subscription was refused; `user` is the user part of its To URI.
    void subscriptionFailed(const QByteArray& user);
    // The status of a SIP answer for the user to see (and the 408 of a call ended for silence).
    void responseReceived(int line, int code, const QByteArray& reason);

  private:
    // Ends calls whose peer has not been heard for engine_config.rtp_timeout seconds (reported as
    // CALL_TIMEOUT, 408); runs only while a call has a stream.
    void WatchMedia();
    void ReleaseEndedLine(SessionEvent& e);
    void UpdateRegistration(const SessionEvent& e);
    void EmitKind(const SessionEvent& e);

    std::function<bool()> presence_refresh_;
    int released_state_ = LINE_OFF;
    std::map<int, int> identities_;  // registration id -> identity id
    std::map<int, int> states_;      // identity id -> registration state
    int shown_[CALL_LINES] = {};
    QTimer media_watch_;
};

}  // namespace telvaro::engine
