/*
 * Keeps one chat window per peer name, in a static list that owns every chat and is searched by
 * exact name. Incoming texts, state changes and failures show the window without taking focus. An
 * incoming text or the user's request creates the chat if it is missing. Admit answers 200 or 486
 * for a text that would start a new conversation, using the known-user check, a cap on open chats
 * and a per-source count over a sliding time window. The window is loaded from the SMS form on
 * first show. Return sends, and a closed window is released on a later turn of the event loop
 * unless it was shown again or holds unseen text.
 */
#include "telvaro/ui/contacts/NSMS.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "telvaro/contacts/chat_text.h"
#include "telvaro/engine/session/instant_message.h"
#include "telvaro/platform/log.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/platform/user_info.h"
#include "telvaro/ui/common/kit.h"

namespace {

using telvaro::contacts::ChatName;
using telvaro::contacts::ChatText;
using telvaro::strings::Localized;

enum { kTagTranscript = 1, kTagInput = 2, kTagStatus = 3 };

// A function-local static, so it is built on first use. Removing an entry destroys that chat and
// its window.
std::vector<std::unique_ptr<NSMS>>& Chats() {
    static std::vector<std::unique_ptr<NSMS>> chats;
    return chats;
}

// What admits new chats: who the user knows, and when each address last opened one.
struct Admission {
    std::function<bool(const QString&)> known;
    std::map<QString, std::deque<qint64>> opened;  // milliseconds, oldest first
    // Each warning is logged once per run of refusals and armed again when a conversation is
    // admitted.
    bool capLogged = false;
    bool rateLogged = false;
};

Admission& Admitting() {
    static Admission admission;
    return admission;
}

qint64 NowMs() {
    // Monotonic milliseconds, so the rate window is not affected by changes to the wall clock.
    return QDeadlineTimer::current().deadline();
}

// The input as typed: paragraph and line breaks become line feeds, every other character (a
// no-break space included) stays as it is.
QString TypedText(const QPlainTextEdit* input) {
    // toRawText keeps the separators, which are then turned into line feeds.
    QString text = input->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, u'\n');
    text.replace(QChar::LineSeparator, u'\n');
    return text;
}

}  // namespace

// No window yet; Show loads it.
NSMS::NSMS(const QString& user) : iUser(user) {}

// close() sends the window its close event, whose queued release then finds the chat destroyed
// through the QPointer and does nothing.
NSMS::~NSMS() {
    if (iWindow != nullptr) {
        iWindow->close();
        delete iWindow;
    }
}

// Exact, case-sensitive match, searched linearly over the open chats.
NSMS* NSMS::Find(const QString& user) {
    for (const auto& chat : Chats())
        if (chat->iUser == user) return chat.get();
    return nullptr;
}

int NSMS::Count() {
    return static_cast<int>(Chats().size());
}

NSMS* NSMS::FindOrCreate(const QString& user) {
    // An existing chat is returned as is, so there is one window per name.
    if (NSMS* chat = Find(user)) return chat;
    Chats().push_back(std::unique_ptr<NSMS>(new NSMS(user)));
    return Chats().back().get();
}

void NSMS::AddMessage(const QByteArray& text, const QByteArray& user) {
    const QString name = ChatName(user);
    const QString shown = ChatText(text);
    // Never a window keyed by no one, nor an empty line.
    if (name.isEmpty() || shown.isEmpty()) return;
    // Shown without focus, with the sender named in the status. The text is appended as theirs,
    // which marks it unseen while the window is hidden or minimized.
    NSMS* chat = FindOrCreate(name);
    chat->Show(false);
    chat->SetStatus(Localized("SMSSent").arg(name));
    chat->AppendTextToTextField(shown, false);
}

void NSMS::SetState(bool active, const QByteArray& user) {
    const QString name = ChatName(user);
    // Only an existing chat is updated. The status is cleared when the peer is no longer active.
    NSMS* chat = name.isEmpty() ? nullptr : Find(name);
    if (chat == nullptr) return;
    chat->Show(false);
    chat->SetStatus(active ? Localized("SMSActive").arg(name) : QString());
}

void NSMS::OpenMessageForUser(const QString& user) {
    if (user.isEmpty()) return;
    // A chat opened by the user is created if needed and takes the keyboard focus.
    FindOrCreate(user)->Show(true);
}

void NSMS::MessageFailed(const QByteArray& user) {
    const QString name = ChatName(user);
    NSMS* chat = name.isEmpty() ? nullptr : Find(name);
    if (chat == nullptr) return;
    chat->Show(false);
    chat->SetStatus(Localized("SMSError").arg(name));
}

// Returns 200 to accept and 486 to refuse. Unnamed senders, empty texts, names that already have a
// chat and names the known-user check accepts all get 200 without being counted. For example, with
// kNewPerSource at 3, a fourth new name from one source within kSourceWindowMs gets 486 until that
// source's oldest entry expires.
int NSMS::Admit(const QByteArray& text, const QByteArray& user, const QString& source) {
    const QString name = ChatName(user);
    if (name.isEmpty() || ChatText(text).isEmpty() || Find(name) != nullptr) return 200;
    Admission& a = Admitting();
    if (a.known && a.known(name)) return 200;
    const qint64 now = NowMs();
    // Every source is pruned, not just this one, and sources left empty are erased, so the map
    // only holds recent admissions.
    for (auto it = a.opened.begin(); it != a.opened.end();) {
        while (!it->second.empty() && now - it->second.front() >= kSourceWindowMs)
            it->second.pop_front();
        it = it->second.empty() ? a.opened.erase(it) : std::next(it);
    }
    // The cap is checked before the rate, so a refusal at the cap records nothing for the source.
    if (Count() >= kMaxChats) {
        if (!a.capLogged)
            telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                                 "chat: %d conversations are open; new ones are refused (486) "
                                 "until one is closed",
                                 Count());
        a.capLogged = true;
        return 486;
    }
    // Counted per source, not per name, so many names from one source share one limit.
    std::deque<qint64>& opened = a.opened[source];
    if (static_cast<int>(opened.size()) >= kNewPerSource) {
        if (!a.rateLogged)
            telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                                 "chat: more than %d new conversations a minute from %s; refused "
                                 "(486)",
                                 kNewPerSource, qUtf8Printable(ChatName(source.toUtf8())));
        a.rateLogged = true;
        return 486;
    }
    // Only an admission records a time, and it arms both warnings again.
    opened.push_back(now);
    a.capLogged = false;
    a.rateLogged = false;
    return 200;
}

void NSMS::SetKnownUser(std::function<bool(const QString& user)> known) {
    // With no function set, no sender counts as known.
    Admitting().known = std::move(known);
}

void NSMS::ReleaseIfClosed(NSMS* chat) {
    // A text may have shown the window again since it was closed.
    if (chat->iWindow == nullptr || chat->iWindow->isVisible() || chat->iUnseen) return;
    auto& chats = Chats();
    const auto it =
        std::find_if(chats.begin(), chats.end(),
                     [chat](const std::unique_ptr<NSMS>& c) { return c.get() == chat; });
    if (it == chats.end()) return;
    // Moved out before the erase, so the chat and its window are destroyed only after the list no
    // longer holds them.
    std::unique_ptr<NSMS> gone = std::move(*it);
    chats.erase(it);
}

void NSMS::EndOfPhone() {
    // Moved out first: a window closing during the release must not see a half-emptied list.
    auto chats = std::move(Chats());
    // A moved-from vector is left in an unspecified state, so it is cleared explicitly.
    Chats().clear();
    chats.clear();
}

// If the form lacks any of the three views, it is deleted with a log entry and a beep and the chat
// stays without a window; a later Show tries again.
void NSMS::Show(bool take_focus) {
    if (iWindow == nullptr) {
        QWidget* window = telvaro::ui::LoadWindow("SMS");
        if (window == nullptr) return;
        iText1 = telvaro::ui::ViewWithTag<QTextEdit>(window, kTagTranscript);
        iText2 = telvaro::ui::ViewWithTag<QPlainTextEdit>(window, kTagInput);
        iStatus = telvaro::ui::ViewWithTag<QLabel>(window, kTagStatus);
        if (iText1 == nullptr || iText2 == nullptr || iStatus == nullptr) {
            telvaro::log::Warning(telvaro::log::Category::Ui,
                                  "Failed to load SMS.ui: a view is missing");
            telvaro::ui::Beep();
            delete window;
            iText1 = nullptr;
            iText2 = nullptr;
            iStatus = nullptr;
            return;
        }
        iWindow = window;
        telvaro::ui::SetUpSecondaryWindow(iWindow);
        // Both the input and the transcript's message text use this 14-pixel bold font.
        iFont1 = QFont("Arial");
        iFont1.setPixelSize(14);
        iFont1.setBold(true);
        iText2->setFont(iFont1);
        iText2->installEventFilter(this);
        iWindow->installEventFilter(this);
        // iTextLength counts the characters appended to this window's transcript, starting from
        // empty.
        iTextLength = 0;
        SetStatus(QString());
        iWindow->setWindowTitle(iUser);
        iMe = QString::fromStdString(telvaro::userinfo::FullUserName());
    }
    // A notice from the network must not steal the keys typed into another chat: where the
    // platform activates a window as it shows, the window that had the keyboard gets it back.
    QWidget* active = QApplication::activeWindow();
    // The attribute is set on every show, so quiet shows and focus-taking shows can alternate.
    iWindow->setAttribute(Qt::WA_ShowWithoutActivating, !take_focus);
    iWindow->show();
    iWindow->raise();
    if (take_focus) {
        iWindow->activateWindow();
        iText2->setFocus();
    } else if (active != nullptr && active != iWindow) {
        active->activateWindow();
    }
}

void NSMS::Send() {
    if (iText2 == nullptr) return;
    const QString text = TypedText(iText2);
    // Empty input sends nothing; a negative result from the engine means the text was not sent.
    if (text.isEmpty()) return;
    if (telvaro::engine::SendInstantMessage(iUser.toUtf8(), text.toUtf8()) < 0) {
        // The text stays in the input, to be sent again.
        SetStatus(Localized("SMSError").arg(iUser));
        return;
    }
    AppendTextToTextField(text, true);
    iText2->clear();
}

// Once iTextLength exceeds kMaxText, the first kTrim characters (or all of them, if fewer) are cut
// before the new line is added, and iTextLength drops by the same count.
void NSMS::AppendTextToTextField(const QString& text, bool my) {
    if (iText1 == nullptr) return;
    QTextDocument* doc = iText1->document();
    const int end = doc->characterCount() - 1;
    if (iTextLength > kMaxText) {
        int cut = std::min(kTrim, end);
        // Never half a character: a pair of UTF-16 halves goes as one.
        if (cut > 0 && cut < end && doc->characterAt(cut - 1).isHighSurrogate()) ++cut;
        QTextCursor trim(doc);
        trim.setPosition(cut, QTextCursor::KeepAnchor);
        trim.removeSelectedText();
        iTextLength -= cut;
    }
    const QString name = (my ? iMe : iUser) + u':';
    const QString line = text + u'\n';
    QTextCharFormat textFormat;
    textFormat.setFont(iFont1);
    if (!my) textFormat.setForeground(QColor(0, 0, 255));
    // Only incoming text marks the chat unseen, and only while the window is hidden or minimized;
    // eventFilter clears the mark once the window is shown and not minimized.
    if (!my && (!iWindow->isVisible() || iWindow->isMinimized())) iUnseen = true;
    QTextCursor cursor(doc);
    // The insertion point is clamped to the document, so a count larger than the text still lands
    // at its end.
    cursor.setPosition(std::clamp(iTextLength, 0, doc->characterCount() - 1));
    // The sender prefix uses the default format; the message uses the bold font, in blue for
    // incoming text.
    cursor.insertText(name, QTextCharFormat());
    cursor.insertText(line, textFormat);
    iTextLength += static_cast<int>(name.size() + line.size());
    iText1->setTextCursor(cursor);
    iText1->ensureCursorVisible();
    // Scrolled to the bottom so the newest line is visible.
    iText1->verticalScrollBar()->setValue(iText1->verticalScrollBar()->maximum());
}

void NSMS::SetStatus(const QString& text) {
    if (iStatus != nullptr) iStatus->setText(text);
}

// Watches the window for activation, state changes and closing, and watches the input for Return
// and Enter.
bool NSMS::eventFilter(QObject* watched, QEvent* event) {
    if (watched == iWindow && iWindow != nullptr) {
        switch (event->type()) {
            case QEvent::WindowActivate:
            case QEvent::WindowStateChange:
                if (iWindow->isVisible() && !iWindow->isMinimized()) iUnseen = false;
                break;
            case QEvent::Close: {
                // Freed once the close is done, outside the window's own event.
                QPointer<NSMS> self(this);
                // The QPointer drops the queued call if the chat is destroyed before it runs.
                QMetaObject::invokeMethod(
                    qApp,
                    [self] {
                        if (self) ReleaseIfClosed(self);
                    },
                    Qt::QueuedConnection);
                break;
            }
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }
    if (watched == iText2 && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Shift inserts a line break; otherwise the text is sent. Both are consumed, so the
            // edit adds no break of its own.
            if (key->modifiers() & Qt::ShiftModifier)
                iText2->insertPlainText(QStringLiteral("\n"));
            else
                Send();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
