/*
 * Thin Engine methods that translate the window's 1-based line numbers into the call table's
 * 0-based slots and pass them on to the call-table and request functions, or to the NPhone's sound
 * device. Record is the shared gate: a line outside 1..CALL_LINES yields null, so a method that
 * uses it does nothing or returns a neutral value (LINE_OFF, 0 or false). Methods that change line
 * states directly do not report them; RefreshLines hands that to the session, whose lineChanged
 * signals then catch up. Tone and sound methods do nothing, and Muted returns false, while no
 * phone exists.
 */
#include <QByteArray>

#include "telvaro/engine/audio/sound_device.h"
#include "telvaro/engine/phone.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/engine/sip/sdp.h"

namespace telvaro::engine {

namespace {

call* Record(int line) {
    return line >= 1 && line <= CALL_LINES ? &call_table[line - 1] : nullptr;
}

}  // namespace

void Engine::RefreshLines() {
    session_.RefreshLines();
}

// first_free_line gives a 0-based slot and adding 1 turns it into a line number, so a result of -1
// becomes 0, "no line".
int Engine::FreeLine() const {
    return first_free_line() + 1;
}

int Engine::LineState(int line) const {
    const call* rec = Record(line);
    return rec ? rec->line_state : LINE_OFF;
}

// A valid line is in use only when find_call finds a call bound to its slot; the line's state
// alone does not count.
bool Engine::LineInUse(int line) const {
    return Record(line) != nullptr && find_call(FIND_CALL_BY_LINE, line - 1) != nullptr;
}

// Scans all CALL_LINES records, including unused ones.
bool Engine::AnyLineIn(int state) const {
    for (const call& c : call_table)
        if (c.line_state == state) return true;
    return false;
}

// Only an idle line is selected; any other state is kept.
void Engine::SelectLine(int line) {
    if (call* rec = Record(line); rec && rec->line_state == LINE_OFF) rec->line_state = LINE_ON;
}

// Deselects only a line that is merely selected; any other state is kept.
void Engine::ReleaseLine(int line) {
    if (call* rec = Record(line); rec && rec->line_state == LINE_ON) rec->line_state = LINE_OFF;
}

// Sets any state without checks and without reporting it; RefreshLines must follow for lineChanged
// to be emitted.
void Engine::SetLineState(int line, int state) {
    if (call* rec = Record(line)) rec->line_state = state;
}

// Clearing last_event marks the record unused: HangUpAll, HoldOtherTalkingCall and the session's
// media watch all skip records whose last_event is 0.
void Engine::FreeEndedLine(int line, int state) {
    if (call* rec = Record(line)) {
        rec->last_event = 0;
        rec->line_state = state;
    }
}

int Engine::CallIdOf(int line) const {
    const call* rec = Record(line);
    return rec ? rec->cid : 0;
}

// claim_outgoing_line returning 0 counts as success; an invalid line fails without calling it.
bool Engine::ClaimLine(int line) {
    return Record(line) != nullptr && claim_outgoing_line(line - 1) == 0;
}

// The local RTP port is the text stored by SetLocalRtpPort. The server's UTF-8 temporary lives
// until the end of the full expression, so its pointer stays valid throughout place_call.
int Engine::Dial(const QString& number, const QString& server) {
    const QByteArray callee = number.toUtf8();
    return place_call(callee.constData(), "subject", local_rtp_port_text.c_str(), nullptr,
                      server.toUtf8().constData());
}

// Resets the record's media and puts the line back to LINE_ON, whatever state it had.
void Engine::GiveBackLine(int line) {
    if (call* rec = Record(line)) {
        reset_call_media(rec);
        rec->line_state = LINE_ON;
    }
}

// A line of 0 or below becomes slot -1; only a -1 return from answer_call counts as failure.
bool Engine::Answer(int line) {
    return answer_call(line > 0 ? line - 1 : -1) != -1;
}

void Engine::HangUpCall(int cid) {
    hangup_call(cid);
}

void Engine::Hold(int line) {
    if (const call* rec = Record(line)) hold_call(rec->cid);
}

void Engine::Resume(int line) {
    if (const call* rec = Record(line)) resume_call(rec->cid);
}

// Puts on hold only the first other call found that is in a used record with a cid, active and not
// marked held, and returns its cid, or -1 when there is none. The line's own call is never chosen.
int Engine::HoldOtherTalkingCall(int line) {
    const call* own =
        line >= 1 && line <= CALL_LINES ? find_call(FIND_CALL_BY_LINE, line - 1) : nullptr;
    for (call& c : call_table) {
        if (&c == own || c.last_event == 0 || c.cid <= 0) continue;
        if (c.line_state == LINE_ACTIVE && c.hold_mark == HOLD_NONE) {
            hold_call(c.cid);
            return c.cid;
        }
    }
    return -1;
}

// Holds the call of every active line except `line`, looking only at line_state.
void Engine::HoldActiveExcept(int line) {
    for (int l = 1; l <= CALL_LINES; ++l)
        if (l != line && call_table[l - 1].line_state == LINE_ACTIVE)
            hold_call(call_table[l - 1].cid);
}

// DTMF is sent within the dialog, so it needs an active call with a dialog id; otherwise the digit
// is dropped.
void Engine::SendDigit(int line, char digit) {
    if (line < 1 || line > CALL_LINES) return;
    const call* rec = find_call(FIND_CALL_BY_LINE, line - 1);
    if (rec != nullptr && rec->line_state == LINE_ACTIVE && rec->did > 0)
        send_dtmf_info(rec->did, digit);
}

// Returns 0 when the line is not active or has no call, and the call's codec code otherwise.
int Engine::CodecOf(int line) const {
    if (LineState(line) != LINE_ACTIVE) return 0;
    const call* rec = find_call(FIND_CALL_BY_LINE, line - 1);
    return rec ? call_codec_code(rec) : 0;
}

void Engine::PlayTone(const QString& name, float delay, bool full_path, uint32_t output) {
    if (phone_) phone_->PlayFile(name.toUtf8().constData(), delay, full_path, output);
}

void Engine::StopTone() {
    if (phone_) phone_->StopPlayingFile();
}

bool Engine::Muted() const {
    SoundDevice* sound = phone_ ? phone_->GetSoundDevice() : nullptr;
    return sound && sound->Mute();
}

void Engine::SetMute(bool mute) {
    if (SoundDevice* sound = phone_ ? phone_->GetSoundDevice() : nullptr) sound->SetMute(mute);
}

void Engine::SetSoundDevices(uint32_t input, uint32_t output) {
    if (SoundDevice* sound = phone_ ? phone_->GetSoundDevice() : nullptr)
        sound->SetCurrentDevices(input, output);
}

}  // namespace telvaro::engine
