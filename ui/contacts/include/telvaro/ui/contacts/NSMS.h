// Chat windows: one window per peer user, kept in a process-wide list while its window is open or
// holds a text not yet seen; a chat whose window the user closed goes, object and window. Received
// texts and is-composing notices come in as the peer's bytes; typed texts go out as plain-text
// MESSAGEs. Main thread only.
#pragma once

#include <QByteArray>
#include <QFont>
#include <QObject>
#include <QString>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QTextEdit;
class QWidget;

class NSMS : public QObject {
    Q_OBJECT

  public:
    // An incoming text from `user` (the user part of its From URI). An empty text, or a user
    // that is empty once made printable, is ignored. The window is shown without taking the
    // keyboard from another of our windows.
    static void AddMessage(const QByteArray& text, const QByteArray& user);
    // An incoming is-composing notice: only an existing window of `user` shows it.
    static void SetState(bool active, const QByteArray& user);
    // The address book's chat action: the window of `user`, shown and given the keyboard.
    static void OpenMessageForUser(const QString& user);
    // A MESSAGE to `user` was refused or never answered.
    static void MessageFailed(const QByteArray& user);
    // Closes and releases every window; the list starts empty again.
    static void EndOfPhone();

    // The answer to a received `text` from `user`, asked from `source` (the address it came from)
    // before it is taken: 200, or 486 when it would open a chat beyond kMaxChats listed at once or
    // beyond kNewPerSource new chats from one address within kSourceWindowMs. A listed user's text,
    // one that would not be shown and a known contact's are always taken.
    static int Admit(const QByteArray& text, const QByteArray& user, const QString& source);
    // Whether a user name is one of the user's contacts; unset, nobody is.
    static void SetKnownUser(std::function<bool(const QString& user)> known);
    static constexpr int kMaxChats = 20;
    static constexpr int kNewPerSource = 5;
    static constexpr int kSourceWindowMs = 60000;

    // The listed window of `user` (compared exactly), or null.
    static NSMS* Find(const QString& user);
    static int Count();

    ~NSMS() override;

    // Loads the window on the first call; every call shows it and brings it to the front, and
    // gives it the keyboard when `take_focus` or when none of our windows has it.
    void Show(bool take_focus = true);
    // Sends the input to the user: appended as our own and emptied once it went out, kept with
    // "SMSError" in the status when it could not.
    void Send();
    void AppendTextToTextField(const QString& text, bool my);

    const QString& User() const { return iUser; }
    QWidget* Window() const { return iWindow; }
    QTextEdit* Transcript() const { return iText1; }
    QPlainTextEdit* Input() const { return iText2; }
    QLabel* StatusField() const { return iStatus; }
    // Characters the transcript holds, as its document counts them.
    int TextLength() const { return iTextLength; }

    // The transcript keeps growing up to this many characters, then loses kTrim at its start.
    static constexpr int kMaxText = 50000;
    static constexpr int kTrim = 2000;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    explicit NSMS(const QString& user);  // listed by the static operations only
    static NSMS* FindOrCreate(const QString& user);
    // Unlists and frees a chat whose window is closed and holds nothing unseen.
    static void ReleaseIfClosed(NSMS* chat);
    void SetStatus(const QString& text);

    QTextEdit* iText1 = nullptr;
    QPlainTextEdit* iText2 = nullptr;
    QLabel* iStatus = nullptr;
    QWidget* iWindow = nullptr;
    QString iUser;
    QString iMe;
    QFont iFont1;
    int iTextLength = 0;
    bool iUnseen = false;  // a peer's text came while the window was hidden or minimised
};
