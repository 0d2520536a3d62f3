// What the user does on the phone panel: keypad, typed characters, server choice, the call,
// hang-up and clear buttons, line buttons, copy and paste, and dial requests from elsewhere.
#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QShortcut>

#include "tags.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/platform/log.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/web_hosts.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/main/NMainWnd.h"

using telvaro::strings::Localized;
namespace kit = telvaro::ui;
namespace tlog = telvaro::log;
using namespace telvaro::ui::main_tags;

namespace {

// Compared against the key FuncKeyPressed receives: up moves to the previous registered server and
// down to the next, both wrapping round the list.
constexpr int kUpArrow = 0xF700;
constexpr int kDownArrow = 0xF701;
// Neither arrow: shows the chosen server without moving to the next one.
constexpr char16_t kShowServerKey = 0xF743;
// How long, in milliseconds, HangUpButton keeps the hang-up message before handing the status
// back; refusals elsewhere use 8000.
constexpr int kHangUpRestoreMs = 3000;

// The keypad (1-10, 20, 21) and the buttons this file acts on.
constexpr int kCallControls[] = {1,
                                 2,
                                 3,
                                 4,
                                 5,
                                 6,
                                 7,
                                 8,
                                 9,
                                 10,
                                 20,
                                 21,
                                 kTagCall,
                                 kTagHangUp,
                                 kTagClear,
                                 kTagAbout,
                                 kTagAddressBook,
                                 kTagHistory,
                                 kTagMute,
                                 kTagSearch,
                                 kTagNumbers,
                                 kTagPeers,
                                 kTagStartAtLogin};

// Status colours for a line: black for ordinary messages, red for refusals such as a too-long
// number, no free line or a bad pasted number.
const QColor kBlack = QColor(Qt::black);
const QColor kRed = QColor::fromRgbF(1, 0, 0);

// Strips a port: "host:5060" gives "host". A server with no colon comes back unchanged.
QString HostPart(const QString& server) {
    return server.section(u':', 0, 0);
}

// Maps keypad tags to the character they type: 1 to 9 give '1' to '9', 10 gives '0', 20 '*', 21
// '#'. Any other tag gives a null QChar, which ButtonPressed takes as not a keypad key.
QChar KeypadChar(int tag) {
    if (tag >= 1 && tag <= 9) return QChar(u'0' + tag);
    if (tag == 10) return u'0';
    if (tag == 20) return u'*';
    if (tag == 21) return u'#';
    return {};
}

}  // namespace

// Needs iWindow loaded first. Buttons are looked up by tag, and a tag the window lacks is skipped
// rather than treated as an error.
void NMainWnd::ConnectCallControls() {
    if (!iWindow) return;
    // The menu, the missed mark, minimize and close are the life cycle's.
    for (int tag : kCallControls)
        if (auto* b = kit::ViewWithTag<QAbstractButton>(iWindow, tag))
            connect(b, &QAbstractButton::clicked, this, [this, tag] { ButtonPressed(tag); });
    // Line buttons are numbered 1 to CALL_LINES, the same range the line checks below use.
    for (int l = 1; l <= CALL_LINES; ++l)
        if (NAnimButton* b = LineButton(l)) b->SetDelegate(this);
    // The Edit menu's key equivalents; the other keys reach KeyPressed, FuncKeyPressed or their
    // keypad button through the window.
    connect(new QShortcut(QKeySequence::Copy, iWindow), &QShortcut::activated, this,
            &NMainWnd::copy);
    connect(new QShortcut(QKeySequence::Paste, iWindow), &QShortcut::activated, this,
            &NMainWnd::paste);
    // The missed-calls mark opens history with the same argument 2 that the kTagMissedCalls case
    // sends.
    if (iMc) connect(iMc, &QAbstractButton::clicked, this, [this] { Q_EMIT historyRequested(2); });
}

// Rebuilt from the engine on every call, in account order, keeping only accounts with a non-empty
// registered domain. An empty list therefore means nothing is registered, which CanDial,
// ShowServer, Call and DialRequest all test.
QStringList NMainWnd::DialServers() const {
    QStringList servers;
    for (int pos = 0, n = sip_account_count(); pos < n; ++pos) {
        const std::string domain = sip_account_registered_domain(pos, SIP_ACCOUNT_BY_POSITION);
        if (!domain.empty()) servers << QString::fromStdString(domain);
    }
    return servers;
}

int NMainWnd::CallingLine() const {
    return iCallingLine;
}

// Dialling is refused while no server is registered or an outgoing call is still pending. With no
// current line any input is allowed, since the callers take a free line first; otherwise the line
// must be off, on or active, so ringing, calling and held lines block keys.
bool NMainWnd::CanDial() const {
    if (DialServers().isEmpty() || iCallingLine > 0) return false;
    if (iCurrentLine <= 0 || iCurrentLine > CALL_LINES) return true;
    const int state = engine_.LineState(iCurrentLine);
    return state == LINE_OFF || state == LINE_ACTIVE || state == LINE_ON;
}

void NMainWnd::ButtonPressed(int tag) {
    const QChar key = KeypadChar(tag);
    if (!key.isNull()) {
        if (!CanDial()) return;
        // Digits go only into a connected call's own dialog.
        if (iCurrentLine > 0) engine_.SendDigit(iCurrentLine, key.toLatin1());
        // KeyPressed repeats the CanDial test and shows the character: in the server field during
        // an active call, otherwise appended to the number.
        KeyPressed(key.unicode());
        return;
    }
    switch (tag) {
        case kTagCall:
            // While an outgoing call is pending, TryToCall goes straight to AnswerCall(-1) instead
            // of dialling again.
            if (iCallingLine > 0) {
                TryToCall();
                return;
            }
            // With no current line a free one is switched on first. If FreeLine returns 0 the
            // current line stays 0 and the checks below decide.
            if (iCurrentLine == 0) {
                const int free = engine_.FreeLine();
                if (free > 0) SetLine(free, LINE_ON);
            }
            // On an idle line with an empty display, the first press only brings back the last
            // dialled number and shows its server; the next press dials it. Example: iRedial
            // "123", display empty, line ON: the display gets "123" and nothing is sent.
            if (iCurrentLine > 0 && engine_.LineState(iCurrentLine) == LINE_ON &&
                DisplayValue().isEmpty() && !iRedial.isEmpty()) {
                SetMsg(iRedial, kDisplay, iCurrentLine);
                FuncKeyPressed(kShowServerKey);
                return;
            }
            // Dials only when the engine runs and some server is registered; TryToCall itself
            // ignores an empty display.
            if (engine_.Running() && !DialServers().isEmpty()) TryToCall();
            return;
        case kTagHangUp:
            HangUpButton();
            return;
        case kTagClear: {
            // With no current line, Clear wipes the shown number and the stored number of every
            // line, so switching lines does not bring an old number back.
            if (iCurrentLine == 0 && FieldView(kDisplay) &&
                !FieldView(kDisplay)->text().isEmpty()) {
                FieldView(kDisplay)->clear();
                for (int l = 1; l <= CALL_LINES; ++l) iLines[l][kDisplay].clear();
            }
            // Otherwise it works as backspace on a line that is not talking: "123" becomes "12".
            if (CanDial() && iCurrentLine > 0 && engine_.LineState(iCurrentLine) != LINE_ACTIVE) {
                QString text = DisplayValue();
                if (!text.isEmpty()) {
                    text.chop(1);
                    SetMsg(text, kDisplay, iCurrentLine);
                }
            }
            // Once the number is empty, the line's status goes back to black and is cleared.
            if (DisplayValue().isEmpty()) {
                SetMsg(kBlack, iCurrentLine);
                ClearStatusForLine(iCurrentLine);
            }
            return;
        }
        case kTagAbout:
            ShowAbout();
            return;
        case kTagAddressBook:
            Q_EMIT addressBookRequested();
            return;
        case kTagMenu:
            Q_EMIT preferencesRequested();
            return;
        case kTagHistory:
            Q_EMIT historyRequested(-1);
            return;
        case kTagMute:
            // Toggles from the engine's state rather than the button's, then lets ShowMute set the
            // button to match.
            engine_.SetMute(!engine_.Muted());
            ShowMute();
            return;
        case kTagMissedCalls:
            Q_EMIT historyRequested(2);
            return;
        case kTagSearch:
            Q_EMIT searchRequested();
            return;
        case kTagNumbers:
            ShowNumbers();
            return;
        case kTagPeers:
            Q_EMIT bonjourRequested();
            return;
        case kTagStartAtLogin:
            ChangeTLStartup();
            return;
        default:
            return;
    }
}

bool NMainWnd::Muted() const {
    return engine_.Muted();
}

void NMainWnd::ShowMute() {
    // The button follows the microphone, not its own toggling: without sound nothing is muted.
    if (auto* mute = kit::ViewWithTag<QAbstractButton>(iWindow, kTagMute)) {
        mute->setCheckable(true);
        mute->setChecked(Muted());
    }
}

void NMainWnd::KeyPressed(char16_t typed) {
    const QChar c(typed);
    if (!CanDial()) return;
    // While the current line is talking, a key does not change the dialled number; it goes to the
    // server field instead.
    if (iCurrentLine > 0 && engine_.LineState(iCurrentLine) == LINE_ACTIVE) {
        // During a call the field shows the digits sent, in place of the server.
        QLabel* field = FieldView(kInternalNr);
        if (field == nullptr) return;
        QString text = field->text();
        // The first key replaces the server name shown there and later keys are appended: server
        // "host", key '5' gives "5", then '6' gives "56".
        if (ContainsObject(DialServers(), text)) text.clear();
        field->setText(text + c);
        return;
    }
    // A first key with no line taken claims a free line, so the typed number belongs to it.
    if (iCurrentLine == 0) {
        const int free = engine_.FreeLine();
        if (free > 0) SetLine(free, LINE_ON);
    }
    SetMsg(DisplayValue() + c, kDisplay, iCurrentLine);
    // Fills the server field only if it is still empty.
    ShowServer();
}

void NMainWnd::ShowServer() {
    QLabel* field = FieldView(kInternalNr);
    const QStringList servers = DialServers();
    // A server already shown, typed or pasted, is left alone. With no registered server there is
    // nothing to show.
    if ((field && !field->text().isEmpty()) || servers.isEmpty()) return;
    // Keeps the chosen server while it is still registered, else falls back to the first one.
    // iCurrActSrv then holds only the host part.
    const QString server =
        !iCurrActSrv.isEmpty() && servers.contains(iCurrActSrv) ? iCurrActSrv : servers.first();
    SetMsg(HostPart(server), kInternalNr, iCurrentLine);
    iCurrActSrv = HostPart(server);
}

void NMainWnd::FuncKeyPressed(char16_t key) {
    const QStringList servers = DialServers();
    if (!CanDial() || servers.isEmpty()) return;
    // An unset or unknown server starts at index 0 whatever the key. kShowServerKey, being neither
    // arrow, keeps the index. Example with servers a, b, c: from a, up gives c; from c, down gives
    // a; from b, up gives a.
    qsizetype i = iCurrActSrv.isEmpty() ? -1 : servers.indexOf(iCurrActSrv);
    if (i < 0) {
        i = 0;
    } else if (key == kUpArrow) {
        i = i == 0 ? servers.size() - 1 : i - 1;
    } else if (key == kDownArrow) {
        i = (i + 1) % servers.size();
    }
    // Stores the full server entry, while the field shows only its host part.
    iCurrActSrv = servers[i];
    if (QLabel* field = FieldView(kInternalNr)) field->setText(HostPart(iCurrActSrv));
}

void NMainWnd::TryToCall() {
    // A pending outgoing call turns this into an answer rather than a second dial.
    if (iCallingLine > 0) {
        AnswerCall(-1);
        return;
    }
    const QString number = DisplayValue();
    if (number.isEmpty()) return;
    // On failure Call has already shown its own status message, so nothing more is shown here.
    if (!Call(number, false)) return;
    // Read after Call, because Call may have switched to a free line.
    const int c = iCurrentLine;
    SetMsg(kBlack, c);
    SetMsg(Localized("MWCall"), kStatus, c);
    // nameForNumber is optional. With no service, or no name found, the name line is left as it
    // was.
    if (services_.nameForNumber) {
        const QString name = services_.nameForNumber(number);
        if (!name.isEmpty()) SetMsg(name, kStatus1, c);
    }
    SetMsg(number, kStatus2, c);
    if (iWindow) iWindow->update();
}

bool NMainWnd::Call(const QString& number, bool raw) {
    const QStringList servers = DialServers();
    // The chosen server wins; otherwise the first registered one, or an empty string when none is
    // registered.
    const QString server =
        !iCurrActSrv.isEmpty() ? iCurrActSrv : (servers.isEmpty() ? QString() : servers.first());
    // Shared refusal path: red status with the localized message on the current line, handed to
    // SetStatusFieldAfter with 8000 ms, and false to the caller.
    auto refuse = [this](const char* key) {
        SetMsg(kRed, iCurrentLine);
        SetMsg(Localized(key), kStatus, iCurrentLine);
        SetStatusFieldAfter(iCurrentLine, 8000);
        return false;
    };
    // A number the stack would cut or reject is refused whole, never dialled in part.
    if (number.size() > kMaxNumberLength) return refuse("MWNumberTooLong");
    // Raw dialling goes straight to the engine on that server, without claiming a line or touching
    // history or iRedial. Success is a non-negative call id.
    if (raw) {
        if (server.isEmpty()) return false;
        return engine_.Dial(number, server) >= 0;
    }
    // A new call takes a free line only: never a live call's record, never no line at all.
    int c = iCurrentLine;
    if (c == 0) {
        const int free = engine_.FreeLine();
        if (free > 0) SetLine(free, LINE_ON);
        c = iCurrentLine;
    }
    // ClaimLine must succeed even on an existing current line. A refused claim ends in MWNoLine
    // before any history entry is made.
    if (c <= 0 || !engine_.ClaimLine(c)) return refuse("MWNoLine");

    // The history entry is made before dialling, so it exists even if Dial then fails. addCall is
    // optional, and iCurrentCall stays null without it.
    CallEntry entry;
    if (services_.nameForNumber) entry.name = services_.nameForNumber(number);
    entry.number = number;
    entry.server = iCurrActSrv;
    iCurrentCall = services_.addCall ? services_.addCall(entry, 0) : nullptr;
    // iRedial is set here, before dialling, so the Call button's redial brings the number back
    // even when placing it fails.
    iRedial = number;
    SetLine(c, LINE_CALLING);
    // The operator's own registrar: its web service gives the number to dial, then the call goes.
    if (!server.isEmpty() && server == telvaro::prefs::OperatorRegistrarHost()) {
        // iCallingLine is set before the lookup, so CanDial blocks further keys until the
        // looked-up call goes out or is ended.
        iCallingLine = c;
        session_.RefreshLines();
        LookUpNumber(number, c, server);
        return true;
    }
    const int cid = engine_.Dial(number, server);
    if (cid < 0) {
        // Nothing was sent: the line is given back at once rather than left calling.
        tlog::Format(tlog::Level::Warning, tlog::Category::Ui, "call to %s on %s not placed",
                     qUtf8Printable(number), qUtf8Printable(server));
        engine_.GiveBackLine(c);
        SetLine(c, LINE_ON);
        session_.RefreshLines();
        return refuse("MWFailure");
    }
    // Marks the outgoing call as pending: CanDial refuses input, and HangUpButton targets this
    // line until the mark is reset.
    iCallingLine = c;
    session_.RefreshLines();
    return true;
}

bool NMainWnd::CallAt(const QString& number, const QString& server) {
    if (!CanDial()) return false;
    // A new call never goes on a talking line. With no current line or an active one, a free line
    // is taken first; FreeLine's 0 means every line is busy.
    if (iCurrentLine == 0 || engine_.LineState(iCurrentLine) == LINE_ACTIVE) {
        const int free = engine_.FreeLine();
        // All lines busy: the talking line is not taken over.
        if (free == 0) {
            SetMsg(kRed, iCurrentLine);
            SetMsg(Localized("MWNoLine"), kStatus, iCurrentLine);
            SetStatusFieldAfter(iCurrentLine, 8000);
            return false;
        }
        SetLine(free, LINE_ON);
    }
    // The number and server are put in the fields as if typed, so TryToCall reads them from there.
    SetMsg(number, kDisplay, iCurrentLine);
    SetMsg(server, kInternalNr, iCurrentLine);
    iCurrActSrv = server;
    // TryToCall returns nothing, so success is read from iCallingLine: it must become positive and
    // differ from its value before.
    const int before = iCallingLine;
    TryToCall();
    return iCallingLine > 0 && iCallingLine != before;
}

void NMainWnd::AnswerCall(int line) {
    // The calling number goes to history only when the engine accepted the answer.
    if (engine_.Answer(line)) AddCallingNumberTo(1);
}

void NMainWnd::HangUpButton() {
    // Does nothing while the engine is stopped, not even clearing the fields.
    if (!engine_.Running()) return;
    const int c = iCurrentLine;
    // The current line's number and server are cleared before the line checks, so they are gone
    // even when nothing is hung up.
    SetMsg(QString(), kInternalNr, c);
    SetMsg(QString(), kDisplay, c);
    StopPlayingFile();
    // A pending outgoing call is ended first, whichever line is current.
    const int target = iCallingLine > 0 ? iCallingLine : c;
    if (target <= 0 || target > CALL_LINES) return;
    // Only the ended call's timer stops, not that of a call talking on another line.
    StopTimerForLine(target);
    const int state = engine_.LineState(target);
    // With nothing to end, the button shows the registration summary on that line instead.
    if (iCallingLine == 0 && state != LINE_ACTIVE && state != LINE_HOLDED) {
        RegistrationSummary(target);
        return;
    }
    const int cid = engine_.CallIdOf(target);
    engine_.HangUpCall(cid);
    connected_cids_.erase(cid);
    engine_.SetLineState(target, LINE_ON);
    // The line goes back to ON, not OFF, so it stays ready for the next number. Resetting
    // iCallingLine lets CanDial allow input again.
    iCallingLine = 0;
    SetMsg(kBlack, target);
    SetMsg(Localized("MWHangUp"), kStatus, target);
    ClearStatusForLine(target);
    // The hang-up message stays for kHangUpRestoreMs, 3000 ms.
    SetStatusFieldAfter(target, kHangUpRestoreMs);
    SetDurationForCall();
    LineStateHasChanged();
    session_.RefreshLines();
}

void NMainWnd::RegistrationSummary(int line) {
    const QStringList users = engine_.RegisteredUsers();
    // With servers registered but no users, only the colour is set and the status text is left as
    // it was. MWRegAs receives the user count and iCurrActUser as its two arguments.
    if (!DialServers().isEmpty()) {
        SetMsg(kBlack, line);
        if (!users.isEmpty())
            SetMsg(Localized("MWRegAs").arg(QString::number(users.size()), iCurrActUser), kStatus,
                   line);
    } else {
        SetMsg(kRed, line);
        SetMsg(Localized("MWLogAs"), kStatus, line);
    }
}

bool NMainWnd::AnimButtonPressed(int line) {
    // Line clicks are ignored while any line is calling out, and for numbers outside 1 to
    // CALL_LINES. False tells the caller the click was not handled.
    if (line < 1 || line > CALL_LINES || engine_.AnyLineIn(LINE_CALLING)) return false;
    const bool in_use = engine_.LineInUse(line);
    const int state = in_use ? engine_.LineState(line) : LINE_OFF;
    // Clicking the current line does nothing while that line rings, calls, talks or is held.
    if (line == iCurrentLine && state != LINE_OFF && state != LINE_ON) return false;
    // The talking call waits on hold; a ringing call is never put on hold, nor the line's own.
    const int held = engine_.HoldOtherTalkingCall(line);
    if (!in_use) {
        // An unused current line is switched off and its fields cleared through HangUpButton. Any
        // other unused line is switched on and becomes the current one.
        if (line == iCurrentLine) {
            SetLine(line, LINE_OFF);
            HangUpButton();
            iCurrentLine = 0;
        } else {
            SetLine(line, LINE_ON);
        }
    } else {
        switch (state) {
            case LINE_OFF:
                SetLine(line, LINE_ON);
                break;
            case LINE_ON:
            case LINE_CALLING:
                // Switching off a line that is on or calling out leaves no current line.
                SetLine(line, LINE_OFF);
                iCurrentLine = 0;
                break;
            case LINE_RINGING:
                AnswerCall(line);
                break;
            case LINE_HOLDED:
                if (engine_.CallIdOf(line) != held) engine_.Resume(line);
                break;
            default:
                break;
        }
    }
    session_.RefreshLines();
    return true;
}

void NMainWnd::copy() {
    // Copies the shown number, even when it is empty.
    if (QLabel* field = FieldView(kDisplay)) QGuiApplication::clipboard()->setText(field->text());
}

void NMainWnd::paste() {
    if (!CanDial()) return;
    // Pasting is refused during a talking call, the case in which typed keys go to the server
    // field.
    if (iCurrentLine > 0 && engine_.LineState(iCurrentLine) == LINE_ACTIVE) return;
    const std::optional<QString> number = DialableNumber(QGuiApplication::clipboard()->text());
    if (!number) {
        SetMsg(kRed, iCurrentLine);
        SetMsg(Localized("MWBadNumber"), kStatus, iCurrentLine);
        SetStatusFieldAfter(iCurrentLine, 8000);
        return;
    }
    // A free line is taken here just as for a typed key.
    if (iCurrentLine == 0) {
        const int free = engine_.FreeLine();
        if (free > 0) SetLine(free, LINE_ON);
    }
    // For user@host, the host becomes the chosen server; a plain number keeps the current server.
    // Example: "100@host:5060" shows "100" and selects "host:5060".
    const QString user = number->section(u'@', 0, 0);
    const QString host = number->contains(u'@') ? number->section(u'@', 1) : QString();
    SetMsg(user, kDisplay, iCurrentLine);
    if (!host.isEmpty()) {
        SetMsg(host, kInternalNr, iCurrentLine);
        iCurrActSrv = host;
    }
    // ShowServer fills the server field only when it is still empty.
    ShowServer();
}

std::optional<QString> NMainWnd::DialableNumber(const QString& text) {
    QString t = text.trimmed();
    const QString lower = t.toLower();
    bool uri = false;
    // Scheme prefixes are matched in any letter case. A tel: number loses its parameters:
    // "tel:+123;ext=4" leaves "+123", which is then checked as a plain number.
    if (lower.startsWith(QLatin1String("tel:"))) {
        t = t.mid(4).section(u';', 0, 0);
    } else if (lower.startsWith(QLatin1String("sip:"))) {
        t = t.mid(4);
        uri = true;
    } else if (lower.startsWith(QLatin1String("sips:"))) {
        t = t.mid(5);
        uri = true;
    }
    // A sip or sips URI, or any text with '@', must be exactly user@host with an optional port.
    // The user part is 1 to 49 characters drawn from letters, digits and + * # . _ ~ -, and the
    // host starts with a letter or digit. Example: "sip:100@host:5060;transport=tcp" gives
    // "100@host:5060".
    if (uri || t.contains(u'@')) {
        // user@host[:port], without parameters or headers.
        t = t.section(u';', 0, 0).section(u'?', 0, 0);
        static const QRegularExpression kUserHost(QStringLiteral(
            "^([A-Za-z0-9+*#._~-]{1,49})@([A-Za-z0-9](?:[A-Za-z0-9.-]{0,252})(?::[0-9]{1,5})?)$"));
        const QRegularExpressionMatch m = kUserHost.match(t);
        if (!m.hasMatch()) return std::nullopt;
        return m.captured(1) + u'@' + m.captured(2);
    }
    // A telephone number as people write it: visual separators go, dial characters stay.
    QString number;
    // Example: "(12) 345-67" gives "1234567". A letter or a non-ASCII digit rejects the whole
    // text.
    for (QChar c : t) {
        if (c == u' ' || c == u'-' || c == u'.' || c == u'(' || c == u')') continue;
        if (!(c.isDigit() && c.unicode() < 128) && c != u'*' && c != u'#' && c != u'+')
            return std::nullopt;
        number += c;
    }
    // An empty result, as from text of separators only, or one longer than kMaxNumberLength, is
    // refused.
    if (number.isEmpty() || number.size() > kMaxNumberLength) return std::nullopt;
    return number;
}

bool NMainWnd::DialRequest(const QString& text) {
    const std::optional<QString> number = DialableNumber(text);
    if (!number) {
        // The text came from outside: it is neither shown nor logged raw.
        tlog::Format(tlog::Level::Warning, tlog::Category::Ui,
                     "a dial request that is not a number was refused (%d characters)",
                     static_cast<int>(text.size()));
        SetMsg(kRed, iCurrentLine);
        SetMsg(Localized("MWBadNumber"), kStatus, iCurrentLine);
        SetStatusFieldAfter(iCurrentLine, 8000);
        return false;
    }
    // The window is shown for any valid request, even when the call cannot go out yet.
    ShowWindow();
    if (DialServers().isEmpty()) {
        // With nothing registered, the number is kept in pending_dial_ and false is returned. A
        // later valid request replaces or clears it.
        pending_dial_ = *number;
        return false;
    }
    pending_dial_.clear();
    const QString user = number->section(u'@', 0, 0);
    const QString host = number->contains(u'@') ? number->section(u'@', 1) : QString();
    // CallAt returns true only when an outgoing call became pending.
    return CallAt(user, host);
}

void NMainWnd::ConnectSession() {
    using telvaro::engine::Session;
    connect(&session_, &Session::registrationFailed, this, &NMainWnd::OnRegistrationFailure);
    connect(&session_, &Session::incomingCall, this, &NMainWnd::OnIncomingInvite);
    connect(&session_, &Session::callRinging, this, &NMainWnd::OnCallRinging);
    connect(&session_, &Session::callAnswered, this, &NMainWnd::OnCallAnswered);
    connect(&session_, &Session::callConnected, this, &NMainWnd::OnCallConnected);
    connect(&session_, &Session::callNoAnswer, this, &NMainWnd::OnCallNoAnswer);
    // The two int arguments and the byte array of callFailed are dropped. OnCallFailed gets the
    // line, the call id and whether the call was still being set up.
    connect(&session_, &Session::callFailed, this,
            [this](int line, int cid, int, int, const QByteArray&, bool setting_up) {
                OnCallFailed(line, cid, setting_up);
            });
    connect(&session_, &Session::callClosed, this, &NMainWnd::OnCallClosed);
    connect(&session_, &Session::responseReceived, this, &NMainWnd::OnResponse);
}
