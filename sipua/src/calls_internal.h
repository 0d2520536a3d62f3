// Calls inside the stack: the call and dialog records and the helpers that the call files share
// (calls.cpp, call_incoming.cpp, call_answers.cpp, call_api.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"

namespace sipua {

struct CallDialog {
    int did = 0;
    osip_dialog_t* d = nullptr;
    std::string localSdp, remoteSdp;   // the last offer or answer each way
    osip_message_t* ack = nullptr;     // our ACK, sent again for a repeated 2xx
    osip_message_t* invite = nullptr;  // the INVITE (either way) that the dialog last answered
    int lastServerInviteTid = 0;
    bool waitingAck = false;           // our 2xx went out, no ACK yet
    osip_message_t* answer = nullptr;  // that 2xx, repeated until the ACK comes
    std::int64_t answerNextMs = 0, answerStopMs = 0;
    int answerIntervalMs = 0;
    osip_message_t* glare = nullptr;  // our re-INVITE refused with 491, sent again at glareAtMs
    std::int64_t glareAtMs = 0;
    int glareRetries = 0;  // 491s met in a row by our re-INVITE
    void StopAnswer() {
        if (answer) osip_message_free(answer);
        answer = nullptr;
    }
    ~CallDialog() {
        if (d) osip_dialog_free(d);
        if (ack) osip_message_free(ack);
        if (invite) osip_message_free(invite);
        if (glare) osip_message_free(glare);
        StopAnswer();
    }
};

struct Call {
    int cid = 0;
    void* reference = nullptr;
    bool outgoing = false;
    osip_message_t* invite = nullptr;  // outgoing: our last initial INVITE sent
    int inviteTid = 0;                 // the initial INVITE transaction (either way)
    std::string localTag;              // incoming: our tag
    std::vector<std::unique_ptr<CallDialog>> dialogs;
    bool provisional = false;    // outgoing: a provisional answer arrived
    bool cancelPending = false;  // terminated before any provisional answer
    bool cancelled = false;      // CANCEL sent
    bool answered = false;       // a 2xx to the initial INVITE
    bool finished = false;       // final failure, or ended; waits for its transactions
    bool byeSent = false;
    int authAttempts = 0;
    int redirects = 0;
    // incoming: what tells a repeat of its INVITE apart (Call-ID, From tag, CSeq; Via branch)
    std::string inviteKey, inviteBranch;
    std::int64_t ringingSinceMs = 0;  // incoming: when its INVITE arrived (NowMs)
    ~Call() {
        if (invite) osip_message_free(invite);
    }
};

extern std::vector<std::unique_ptr<Call>> gCalls;
extern int gNextCid;

std::int64_t SteadyMs();
Call* FindCall(int cid);
CallDialog* FindDialog(int did, Call** owner = nullptr);
CallDialog* FirstConfirmed(Call* c);
eXosip_event_t* CallEvent(eXosip_event_type_t type, Call* c, CallDialog* d,
                          const osip_message_t* req, const osip_message_t* resp, int tid);
// Hands EXOSIP_CALL_RELEASED out and forgets the call.
void Release(Call* c);
std::unique_ptr<TrContext> Ctx(TrKind kind, int cid, int did);
CallDialog* AddDialog(Call* c, osip_dialog_t* d);
CallDialog* MatchAsUac(Call* c, const osip_message_t* resp);
osip_message_t* BuildCancel(const osip_message_t* invite);
void SendCancel(Call* c);
int SendBye(Call* c, CallDialog* d);
osip_message_t* BuildAck(CallDialog* d, int cseq);
void AckAndBye(osip_message_t* resp, Call* owner);
eXosip_event_type_t FailureType(int status);
eXosip_event_type_t InDialogType(int status);
bool HasHeader(const osip_message_t* m, const char* name);
// Sends our 2xx of `d` once more, toward the peer's Via.
void SendAnswerAgain(CallDialog* d);

}  // namespace sipua
