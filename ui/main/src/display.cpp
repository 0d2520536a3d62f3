// The line display: six rows of field texts, the current line, line buttons, status texts and
// colours, timers, codec, keypad lock, animation, missed-call mark and caller.
#include <QAbstractButton>
#include <QLabel>
#include <QMovie>
#include <QRegularExpression>
#include <QtDebug>

#include "telvaro/contacts/chat_text.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/main/look.h"

using telvaro::strings::Localized;
namespace kit = telvaro::ui;

namespace {

// Looks up the field's position in kFields by a linear search; a field not in that list maps to
// position 0, so it reads and writes the first field's slot.
size_t IndexOf(NMainWnd::Field f) {
    for (size_t i = 0; i < NMainWnd::kFields.size(); ++i)
        if (NMainWnd::kFields[i] == f) return i;
    return 0;
}

// Rows run from 0 to kRows - 1; row 0 is also accepted, unlike ValidLine, so the general row can
// hold texts when no call line is current.
bool ValidRow(int line) {
    return line >= 0 && line < NMainWnd::kRows;
}

// Call lines are 1 to CALL_LINES; row 0 is never a line, so button, timer and line-state calls
// refuse it.
bool ValidLine(int line) {
    return line >= 1 && line <= CALL_LINES;
}

}  // namespace

// A row's texts sit in the same order as kFields, so each field finds its slot through IndexOf.
QString& NMainWnd::Row::operator[](Field f) {
    return text[IndexOf(f)];
}

const QString& NMainWnd::Row::operator[](Field f) const {
    return text[IndexOf(f)];
}

// fields_ runs parallel to kFields; an entry may be null when the skin has no such label, which is
// why every caller checks the result.
QLabel* NMainWnd::FieldView(Field field) const {
    return fields_[IndexOf(field)];
}

NAnimButton* NMainWnd::LineButton(int line) const {
    return ValidLine(line) ? kit::ViewWithTag<NAnimButton>(iWindow, 40 + line) : nullptr;
}

// The text is always stored in the row but shown only when that row is current. A new status stops
// the row's pending restore timer, so a delayed reset cannot overwrite a newer text.
void NMainWnd::SetMsg(const QString& text, Field field, int line) {
    if (!ValidRow(line)) return;
    if (field == kStatus) status_restore_[line].stop();
    iLines[line][field] = text;
    if (line == iCurrentLine) ShowField(field, text);
}

// The colour is stored as its text description, not as a QColor, and it too stops the pending
// restore.
void NMainWnd::SetMsg(const QColor& color, int line) {
    if (!ValidRow(line)) return;
    status_restore_[line].stop();
    iLines[line].color = ColorDescription(color);
    if (line == iCurrentLine) ShowStatusColor(color);
}

// True only while a call set-up line is valid and the engine still reports it as ringing.
bool NMainWnd::Ringing() const {
    return ValidLine(iCallingLine) && engine_.LineState(iCallingLine) == LINE_RINGING;
}

void NMainWnd::ShowField(Field field, const QString& text) {
    QLabel* view = FieldView(field);
    if (view == nullptr) return;
    // A call ringing in keeps the status line until it is answered or ends: no later text of a
    // row (a delayed reset, a registration refresh) may hide it.
    if (field == kStatus && Ringing()) {
        view->setText(Localized("MWRing"));
        ShowStatusColor(Qt::black);
        return;
    }
    // An empty status is never shown blank: the registration summary from StatusValue appears
    // instead, in black.
    if (field == kStatus && text.isEmpty()) {
        view->setText(StatusValue());
        ShowStatusColor(Qt::black);
        return;
    }
    view->setText(text);
    // A non-empty SIP message restarts the clear timer, so ClearTimer later removes it.
    if (field == kSIPmsg && !text.isEmpty()) WakeClearTimer();
}

void NMainWnd::ShowStatusColor(const QColor& shown) {
    QLabel* view = FieldView(kStatus);
    if (view == nullptr) return;
    // While a call rings, the status is black whatever colour was asked for, matching the ring
    // text that ShowField forces.
    const QColor color = Ringing() ? QColor(Qt::black) : shown;
    // Only the colour changes: the font a skin gave the field in the same sheet stays.
    static const QRegularExpression kColor(QStringLiteral("(^|;)\\s*color\\s*:[^;]*;?"));
    // The regex drops each existing colour declaration but keeps its leading separator. For
    // example, "font: bold; color: red;" becomes "font: bold;", and the new sheet is "color:
    // #ff0000; font: bold;".
    QString sheet = view->styleSheet();
    sheet.replace(kColor, QStringLiteral("\\1"));
    view->setStyleSheet(QStringLiteral("color: %1; ").arg(color.name()) + sheet.trimmed());
}

void NMainWnd::ShowSaldo() {
    if (auto* field = kit::ViewWithTag<QLabel>(iWindow, kSaldoTag)) field->setText(iSaldo);
}

// An invalid row leaves the current line unchanged. Otherwise the line becomes current first, and
// every field of its row is shown again, empty ones included.
void NMainWnd::DisplayMessagesForLine(int line) {
    if (!ValidRow(line)) return;
    iCurrentLine = line;
    const Row& row = iLines[line];
    for (Field f : kFields) ShowField(f, row[f]);
    // The colour goes last, so that it holds also for the summary of an empty status; a row
    // without one shows black.
    const QColor color = ColorWithDescription(row.color);
    ShowStatusColor(color.isValid() ? color : QColor(Qt::black));
}

QString NMainWnd::DisplayValue() const {
    return ValidRow(iCurrentLine) ? iLines[iCurrentLine][kDisplay] : QString();
}

// With no registered user, the registration note is shown, or MWLogAs when there is none.
// Otherwise MWRegAs gets the number of users (for example "2") and the active user.
QString NMainWnd::StatusValue() const {
    const QStringList users = engine_.RegisteredUsers();
    if (users.isEmpty())
        return registration_note_.isEmpty() ? Localized("MWLogAs") : registration_note_;
    return Localized("MWRegAs").arg(QString::number(users.size()), iCurrActUser);
}

QString NMainWnd::ColorDescription(const QColor& color) {
    const QColor c = color.toRgb();
    return QString::asprintf("^ %f %f %f", c.redF(), c.greenF(), c.blueF());
}

// Returns an invalid colour for an empty or malformed text, a wrong marker, or a component outside
// 0 to 1. Callers test isValid and fall back to black.
QColor NMainWnd::ColorWithDescription(const QString& text) {
    const QStringList parts = text.split(u' ', Qt::SkipEmptyParts);
    if (parts.size() != 4 || parts[0] != QLatin1String("^")) return {};
    double v[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        v[i] = parts[i + 1].toDouble(&ok);
        if (!ok || v[i] < 0 || v[i] > 1) return {};
    }
    return QColor::fromRgbF(v[0], v[1], v[2]);
}

// A registration note with nothing registered stays red. When no line is current, row 0 gets the
// same summary, so the general row agrees.
void NMainWnd::SetStatusField(int line) {
    if (!ValidRow(line)) return;
    // A reason why nothing is registered stays red, as it was first shown.
    const QColor color = engine_.RegisteredCount() == 0 && !registration_note_.isEmpty()
                             ? QColor::fromRgbF(1, 0, 0)
                             : QColor(Qt::black);
    SetMsg(color, line);
    SetMsg(StatusValue(), kStatus, line);
    if (iCurrentLine == 0) {
        SetMsg(color, 0);
        SetMsg(StatusValue(), kStatus, 0);
    }
}

// Arms the row's restore timer; any later SetMsg on that row's status or colour stops it again.
void NMainWnd::SetStatusFieldAfter(int line, int ms) {
    if (ValidRow(line)) status_restore_[line].start(ms);
}

// iClearTimerTime counts ticks. With a count of 7, ticks one to seven only count down to 0; the
// eighth clears the label, drops the count to -1 and stops the timer.
void NMainWnd::ClearTimer() {
    // Clearing an empty label still repaints it, twice a second for as long as the phone runs.
    if (iClearTimerTime <= 0) {
        QLabel* view = FieldView(kSIPmsg);
        if (view != nullptr && !view->text().isEmpty()) view->clear();
    }
    // The count rests at -1, so an idle timer cannot drive it further down.
    if (iClearTimerTime >= 0) --iClearTimerTime;
    // Nothing left to clear: the timer sleeps until a text or a count comes.
    QLabel* view = FieldView(kSIPmsg);
    if (iClearTimerTime < 0 && (view == nullptr || view->text().isEmpty())) iClearTimer.stop();
}

void NMainWnd::WakeClearTimer() {
    // Restarts only when clearing is enabled and the timer is not already running, so a running
    // countdown is not reset.
    if (clearing_ && !iClearTimer.isActive()) iClearTimer.start();
}

// Clears only the call fields; the display and status texts stay. The labels are cleared only for
// the current line, but the stored row is always cleared and its colour reset to black.
void NMainWnd::ClearStatusForLine(int line) {
    if (!ValidRow(line)) return;
    static constexpr Field kCallFields[] = {kStatus1, kStatus2, kInternalNr, kCodec, kTime};
    if (line == iCurrentLine) {
        for (Field f : kCallFields)
            if (QLabel* view = FieldView(f)) view->clear();
        ShowStatusColor(Qt::black);
        if (iWindow) iWindow->update();
        ClearAnimation();
        BlockKeyboard(false);
    }
    Row& row = iLines[line];
    for (Field f : kCallFields) row[f].clear();
    row.animation.clear();
    row.color = ColorDescription(Qt::black);
}

void NMainWnd::BlockKeyboard(bool block) {
    // Enables or disables the keypad and the two further keys by their tags; a skin without one of
    // them simply skips it.
    for (int tag : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 21})
        if (QWidget* key = kit::ViewWithTag(iWindow, tag)) key->setEnabled(!block);
}

// An unknown animation name leaves any running animation as it is. The image label is created
// once, with tag 50, and lets clicks pass through to the buttons under it.
void NMainWnd::SetAnimation(const QString& name) {
    if (!iWindow) return;
    iWindow->update();
    const std::optional<kit::LookAnimation> animation = look_.Animation(name);
    if (!animation) return;
    if (!iImage) {
        iImage = new QLabel(iWindow);
        iImage->setProperty("tag", 50);
        iImage->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // The old movie is replaced through deleteLater; the new movie is parented to the label.
    if (movie_) movie_->deleteLater();
    movie_ = new QMovie(animation->path, QByteArray(), iImage);
    iImage->setGeometry(animation->frame);
    iImage->setMovie(movie_);
    iImage->setProperty("animationName", name);
    movie_->start();
    iImage->show();
    iImage->raise();
}

// Deleting the label also deletes its child movie, so movie_ is only reset to null; calling this
// with nothing shown does nothing.
void NMainWnd::ClearAnimation() {
    if (movie_) movie_->stop();
    delete iImage;
    iImage = nullptr;
    movie_ = nullptr;
}

// Selecting a line (ACTIVE or ON) first releases a different current line in the engine and
// redraws its button. Then it shows the new line's row and selects it in the engine. OFF releases
// the line; other states only redraw the button.
void NMainWnd::SetLine(int line, int state) {
    if (!ValidLine(line)) return;
    const bool selects = state == LINE_ACTIVE || state == LINE_ON;
    if (selects && ValidLine(iCurrentLine) && iCurrentLine != line) {
        engine_.ReleaseLine(iCurrentLine);
        SetButtonLine(iCurrentLine, engine_.LineState(iCurrentLine));
    }
    SetButtonLine(line, state);
    if (selects) {
        DisplayMessagesForLine(line);
        engine_.SelectLine(line);
    } else if (state == LINE_OFF) {
        engine_.ReleaseLine(line);
    }
    UpdateLineToolTips();
}

void NMainWnd::UpdateLineToolTips() {
    const bool calling = engine_.AnyLineIn(LINE_CALLING);
    for (int l = 1; l <= CALL_LINES; ++l) {
        NAnimButton* button = LineButton(l);
        if (!button) continue;
        const int state = engine_.LineState(l);
        bool talking_elsewhere = false;
        for (int o = 1; o <= CALL_LINES; ++o)
            talking_elsewhere =
                talking_elsewhere || (o != l && engine_.LineState(o) == LINE_ACTIVE);
        // What a click on the button does now (AnimButtonPressed), or why it does nothing.
        const char* key = "LineSelect";
        if (state == LINE_CALLING)
            key = "LineCalling";
        else if (state == LINE_ACTIVE)
            key = "LineTalking";
        else if (calling)
            key = state == LINE_HOLDED ? "LineHeld" : "LineWait";
        else if (state == LINE_RINGING)
            key = "LineAnswer";
        else if (state == LINE_HOLDED)
            key = talking_elsewhere ? "LineHoldResume" : "LineResume";
        else if (state == LINE_ON && l == iCurrentLine)
            key = "LineRelease";
        else if (talking_elsewhere)
            key = "LineHoldSelect";
        button->setToolTip(Localized(key).arg(l));
    }
}

void NMainWnd::SetButtonLine(int line, int state) {
    if (NAnimButton* button = LineButton(line)) look_.SetLineForButton(button, line, state);
}

// Engine states are compared with seen_state_ to catch moves into and out of hold. Entering hold
// saves the status text and colour in held_status_; leaving restores them only if the hold text is
// still shown and the line is active again.
void NMainWnd::LineStateHasChanged() {
    for (int l = 1; l <= CALL_LINES; ++l) {
        // A held call says so on its row; resumed, it shows what it showed before.
        const int now = engine_.LineState(l);
        Row& row = iLines[l];
        if (now == LINE_HOLDED && seen_state_[l] != LINE_HOLDED) {
            held_status_[l] = {row[kStatus], row.color};
            SetMsg(QColor(Qt::black), l);
            SetMsg(Localized("MWOnHold"), kStatus, l);
        } else if (now != LINE_HOLDED && seen_state_[l] == LINE_HOLDED &&
                   row[kStatus] == Localized("MWOnHold")) {
            // Unless a newer text came meanwhile; ended while held, the summary rather than a
            // stale call text.
            const bool resumed = now == LINE_ACTIVE;
            const QColor color = ColorWithDescription(held_status_[l].second);
            SetMsg(resumed && color.isValid() ? color : QColor(Qt::black), l);
            SetMsg(resumed ? held_status_[l].first : QString(), kStatus, l);
        }
        seen_state_[l] = now;
    }
    // Every line is reapplied through SetLine, so when several lines are ON or ACTIVE, the last of
    // them becomes current. When all lines are off, the general row is current.
    bool any = false;
    for (int l = 1; l <= CALL_LINES; ++l) {
        SetLine(l, engine_.LineState(l));
        any = any || engine_.LineState(l) != LINE_OFF;
    }
    if (!any) iCurrentLine = 0;
}

// A running timer is kept, so an answered call that is then also reported connected does not
// restart its count. The 0:00 goes straight to the label without being stored in the row.
void NMainWnd::StartTimerForLine(int line) {
    if (!ValidLine(line) || iTimeTimer[line]) return;
    if (QLabel* view = FieldView(kTime)) view->setText(QStringLiteral("0:00"));
    time_started_[line].start();
    auto timer = std::make_unique<QTimer>();
    // Never early: a coarse tick a little before the second would show the same second twice.
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(1000);
    connect(timer.get(), &QTimer::timeout, this, [this, line] { TimeTimer(line); });
    timer->start();
    iTimeTimer[line] = std::move(timer);
}

// Destroying the timer ends its ticks; the stored time text is emptied too.
void NMainWnd::StopTimerForLine(int line) {
    if (!ValidLine(line)) return;
    iTimeTimer[line].reset();
    SetMsg(QString(), kTime, line);
}

bool NMainWnd::LineTimerRunning(int line) const {
    return ValidLine(line) && iTimeTimer[line] != nullptr;
}

void NMainWnd::TimeTimer(int line) {
    if (!LineTimerRunning(line)) return;
    // Whole seconds since the start, truncated, so 1999 ms shows as 0:01.
    SetMsg(FormatDuration(time_started_[line].elapsed() / 1000), kTime, line);
}

// Negative values show 0:00. For example, 75 gives "1:15" and 3725 gives "1:02.05": hours, padded
// minutes, then padded seconds after a dot.
QString NMainWnd::FormatDuration(qint64 seconds) {
    if (seconds < 0) seconds = 0;
    const qint64 h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
    const QString ss = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
    if (h == 0) return QStringLiteral("%1:%2").arg(m).arg(ss);
    return QStringLiteral("%1:%2.%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(ss);
}

// Row 0 always gets an empty codec. A line that is not active is left unchanged; codes 1 to 4 get
// their names and any other code an empty text.
void NMainWnd::ShowCodec(int line) {
    if (!ValidRow(line)) return;
    int code = 0;
    if (line > 0) {
        if (engine_.LineState(line) != LINE_ACTIVE) return;
        code = engine_.CodecOf(line);
    }
    static const char* const kNames[] = {"", "PCMU", "PCMA", "GSM", "G726"};
    SetMsg(code >= 1 && code <= 4 ? QString::fromLatin1(kNames[code]) : QString(), kCodec, line);
}

// Each row has its own delay timer; a new start replaces a pending one.
void NMainWnd::ShowCodecAfter(int line, int ms) {
    if (ValidRow(line)) codec_delay_[line].start(ms);
}

// The flag is cleared even when hiding the mark or when there is no mark, so one flagged call
// raises it once.
void NMainWnd::ShowMissedSymbol(bool show) {
    if (iMc) iMc->setVisible(show);
    iMissedCall = false;
}

// Steps to the next registered user, wrapping around. For users a, b and c with c active, a is
// next; an unknown or empty user starts at the first. The text is shown, not stored.
void NMainWnd::StatusUpClicked() {
    const QStringList users = engine_.RegisteredUsers();
    if (users.isEmpty()) return;
    const qsizetype at = iCurrActUser.isEmpty() ? -1 : users.indexOf(iCurrActUser);
    iCurrActUser = users[at < 0 ? 0 : (at + 1) % users.size()];
    if (QLabel* view = FieldView(kStatus))
        view->setText(Localized("MWRegAs").arg(QString::number(users.size()), iCurrActUser));
}

// The labels must show the caller before AddCallingNumberTo runs, because it reads them. A name
// equal to the number is dropped. Without a user or host, the labels keep what they showed.
void NMainWnd::DisplayCaller(const QByteArray& from, int line) {
    using telvaro::contacts::ChatName;
    const telvaro::engine::Party party = telvaro::engine::ParseParty(from);
    iCallingSrv = ChatName(party.host);
    if (!party.host.isEmpty() || !party.user.isEmpty()) {
        const QString number = ChatName(party.user);
        QString name = ChatName(party.name);
        if (services_.nameForNumber && !number.isEmpty()) {
            const QString known = services_.nameForNumber(number);
            if (!known.isEmpty()) name = known;
        }
        if (name.isEmpty() || name == number) name.clear();
        if (QLabel* view = FieldView(kStatus1)) view->setText(name);
        if (QLabel* view = FieldView(kStatus2)) view->setText(number);
        if (ValidRow(line)) {
            iLines[line][kStatus1] = name;
            iLines[line][kStatus2] = number;
        }
    }
    if (QLabel* view = FieldView(kDisplay)) view->clear();
    AddCallingNumberTo(2);
    iMissedCall = true;
    BlockKeyboard(true);
    SetAnimation(QStringLiteral("ring"));
}

// Builds the entry from the caller labels, preferring a known name from the contacts. Type 1
// removes the type 2 entry for the same caller first and clears the missed flag. The returned call
// is kept for SetDurationForCall.
void NMainWnd::AddCallingNumberTo(int type) {
    CallEntry entry;
    if (QLabel* view = FieldView(kStatus2)) entry.number = view->text();
    if (services_.nameForNumber) entry.name = services_.nameForNumber(entry.number);
    if (entry.name.isEmpty())
        if (QLabel* view = FieldView(kStatus1)) entry.name = view->text();
    entry.server = iCallingSrv;
    if (type == 1) {
        if (services_.removeCall) services_.removeCall(entry, 2);
        iMissedCall = false;
    }
    iCurrentCall = services_.addCall ? services_.addCall(entry, type) : nullptr;
}
