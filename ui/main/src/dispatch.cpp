// SIP events turned into what the user sees and hears: line states, status texts and colours,
// ring, ring-back and status tones, the connected call's timer and codec, history durations and
// the missed-call mark.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "telvaro/contacts/chat_text.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/platform/log.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/ui/main/NMainWnd.h"

using telvaro::strings::Localized;
namespace tlog = telvaro::log;

namespace {

const QColor kBlack = QColor(Qt::black);
const QColor kRed = QColor::fromRgbF(1, 0, 0);
const QColor kGreen = QColor::fromRgbF(0, 0.4, 0);

constexpr int kCodecDelayMs = 1000;
constexpr int kClosedRestoreMs = 3000;
constexpr int kFailureRestoreMs = 8000;

}  // namespace

void NMainWnd::PlayTone(Tone tone) {
    QString name;
    float delay = 0;
    bool full_path = false;
    uint32_t output = prefs_.OutputDevice();
    switch (tone) {
        case Tone::Ring:
            name = prefs_.RingTone().isEmpty() ? QStringLiteral("ringTone.wav") : prefs_.RingTone();
            full_path = !prefs_.RingTone().isEmpty();
            delay = 0.5F;
            output = 0;
            break;
        case Tone::RingBack:
            name = QStringLiteral("call.wav");
            delay = 1.0F;
            break;
        case Tone::NotAvailable:
            name = QStringLiteral("sit_disconnected.wav");
            break;
    }
    playing_tone_ = name;
    tones_played_ << name;
    // A record for a look back, not a log: the last few are enough.
    if (tones_played_.size() > 16) tones_played_.removeFirst();
    engine_.PlayTone(name, delay, full_path, output);
}

void NMainWnd::StopPlayingFile() {
    playing_tone_.clear();
    engine_.StopTone();
}

void NMainWnd::SetDurationForCall() {
    if (iCurrentCall && services_.setDurationForCall) services_.setDurationForCall(iCurrentCall);
    iCurrentCall.reset();
}

void NMainWnd::OnRegistrationFailure(int /*id*/, int code, const QByteArray& reason) {
    // Its reason goes on the status line (RegistrationFailed, which follows).
    failure_status_ = code;
    failure_reason_ = reason;
}

void NMainWnd::OnCallNoAnswer(int line, int cid) {
    connected_cids_.erase(cid);
    StopPlayingFile();
    iCallingLine = 0;
    // The call table has freed the line already: the line on screen says it.
    const int row = line > 0 ? line : iCurrentLine;
    ClearStatusForLine(row);
    SetDurationForCall();
    if (iMissedCall) ShowMissedSymbol(true);
    current_call_id_ = cid;
    SetMsg(QString(), kDisplay, row);
    SetMsg(kRed, row);
    SetMsg(Localized("MWNoAnswer"), kStatus, row);
}

void NMainWnd::OnCallRinging(int line, int cid) {
    // Ring-back starts once per call, however many ringing answers come.
    if (cid == current_call_id_) return;
    PlayTone(Tone::RingBack);
    current_call_id_ = cid;
    if (line > 0) iCallingLine = line;
    SetMsg(kBlack, line);
    SetMsg(Localized("MWCall"), kStatus, line);
}

void NMainWnd::OnCallAnswered(int line, int cid) {
    // The answer to our own hold or resume is no new connection.
    if (!connected_cids_.insert(cid).second) return;
    StopPlayingFile();
    StartTimerForLine(line);
    iCallingLine = 0;
    ShowCodecAfter(line, kCodecDelayMs);
    current_call_id_ = cid;
    SetMsg(kGreen, line);
    SetMsg(Localized("MWEstablish"), kStatus, line);
    SetMsg(QString(), kDisplay, line);
}

void NMainWnd::OnCallConnected(int line, int cid) {
    // An ACK of the peer's own re-INVITE is no new connection either.
    if (!connected_cids_.insert(cid).second) return;
    iCallingLine = 0;
    StopPlayingFile();
    StartTimerForLine(line);
    ClearAnimation();
    BlockKeyboard(false);
    ShowCodecAfter(line, kCodecDelayMs);
    SetMsg(kGreen, line);
    SetMsg(Localized("MWConnected"), kStatus, line);
    SetMsg(QString(), kInternalNr, line);
    engine_.HoldActiveExcept(line);
}

void NMainWnd::OnResponse(int line, int code, const QByteArray& reason) {
    SetMsg(QStringLiteral("%1 %2").arg(code).arg(telvaro::contacts::ChatName(reason)), kSIPmsg,
           line);
    iClearTimerTime = 7;
    WakeClearTimer();
}

void NMainWnd::OnIncomingInvite(int line, int cid, const QByteArray& caller) {
    if (line <= 0) {
        // The call table refused it already (486, 488, 415): nothing rings, it is only missed.
        const telvaro::engine::Party party = telvaro::engine::ParseParty(caller);
        using telvaro::contacts::ChatName;
        CallEntry entry{ChatName(party.name), ChatName(party.user), ChatName(party.host)};
        if (services_.nameForNumber && !entry.number.isEmpty()) {
            const QString known = services_.nameForNumber(entry.number);
            if (!known.isEmpty()) entry.name = known;
        }
        if (entry.name == entry.number) entry.name.clear();
        if (services_.addCall) services_.addCall(entry, 2);
        if (iMc) iMc->show();
        return;
    }
    if (iCallingLine > 0) {
        // One call is set up at a time: the newcomer is declined, and only its close follows.
        engine_.HangUpCall(cid);
        engine_.SetLineState(line, LINE_HOLDED);
        rejected_cids_.insert(cid);
        return;
    }
    iCallingLine = line;
    ClearStatusForLine(line);
    PlayTone(Tone::Ring);
    DisplayCaller(caller, line);
    if (iWindow) {
        // Shown and raised but not given the keyboard: keys typed into another program must not
        // answer or reject the call. The desktop flags the window instead.
        const bool quiet = iWindow->testAttribute(Qt::WA_ShowWithoutActivating);
        iWindow->setAttribute(Qt::WA_ShowWithoutActivating, true);
        if (iWindow->isMinimized()) {
            // A window manager may hand a window it restores the focus: it is refused for a
            // moment.
            if (QWindow* handle = iWindow->windowHandle()) {
                handle->setFlag(Qt::WindowDoesNotAcceptFocus, true);
                QTimer::singleShot(1000, handle, [handle] {
                    handle->setFlag(Qt::WindowDoesNotAcceptFocus, false);
                });
            }
            iWindow->showNormal();
        }
        iWindow->show();
        iWindow->raise();
        iWindow->setAttribute(Qt::WA_ShowWithoutActivating, quiet);
        QApplication::alert(iWindow);
    }
    current_call_id_ = cid;
    // Shown, not stored: the line is ringing, which the status line shows for as long.
    ShowField(kStatus, Localized("MWRing"));
}

void NMainWnd::OnCallFailed(int line, int cid, bool setting_up) {
    connected_cids_.erase(cid);
    current_call_id_ = cid;
    // Only the failing call's own tone and set-up end; a call ringing on another line goes on.
    if (iCallingLine == 0 || iCallingLine == line || line == 0) {
        StopPlayingFile();
        iCallingLine = 0;
    }
    ClearAnimation();
    // A call that ended while talking (its time-out) counts no longer.
    if (line > 0) StopTimerForLine(line);
    const int c = iCurrentLine;
    ClearStatusForLine(c);
    SetMsg(kRed, c);
    if (setting_up) {
        PlayTone(Tone::NotAvailable);
        SetMsg(Localized("MWNotAvail"), kStatus, c);
        SetMsg(QString(), kDisplay, c);
    } else {
        SetMsg(Localized("MWFailure"), kStatus, c);
    }
    SetDurationForCall();
    if (iMissedCall) ShowMissedSymbol(true);
    SetStatusFieldAfter(c, kFailureRestoreMs);
}

void NMainWnd::OnCallClosed(int line, int cid) {
    if (iTerminationDelay) return;
    connected_cids_.erase(cid);
    if (rejected_cids_.erase(cid) > 0) {
        // The declined second INVITE: its line was shown held until now.
        if (line > 0) engine_.SetLineState(line, LINE_OFF);
        return;
    }
    const int c = iCurrentLine;
    StopTimerForLine(line);
    if (iCallingLine == 0 || iCallingLine == line) {
        iCallingLine = 0;
        StopPlayingFile();
        ClearAnimation();
        BlockKeyboard(false);
    }
    SetMsg(QString(), kStatus1, line);
    SetMsg(QString(), kStatus2, line);
    ClearStatusForLine(line);
    // A call the table refused held no line: the call in progress keeps its duration to come.
    if (line > 0) SetDurationForCall();
    if (iMissedCall) ShowMissedSymbol(true);
    current_call_id_ = cid;
    SetMsg(QString(), kDisplay, line);
    SetMsg(QString(), kCodec, line);
    SetMsg(QString(), kCodec, 0);
    SetMsg(kBlack, line);
    SetMsg(Localized("MWClosed"), kStatus, line);
    SetStatusFieldAfter(c, kClosedRestoreMs);
    if (line > 0) {
        ReleaseLine(line);
        // The line it was shown on is gone: the general row says so for a moment.
        if (iCurrentLine == 0 && c == line) {
            SetMsg(kBlack, 0);
            SetMsg(Localized("MWClosed"), kStatus, 0);
            SetStatusFieldAfter(0, kClosedRestoreMs);
        }
    }
    DisplayMessagesForLine(iCurrentLine);
}

void NMainWnd::ReleaseLine(int line) {
    if (engine_.LineState(line) == LINE_ON) SetLine(line, LINE_OFF);
    if (iCurrentLine == line) iCurrentLine = 0;
}
