// The crash window ("CrashLog") and the support window ("Support"): a comment, the sender's
// address and, for support, a subject and whether to attach the last crash report, mailed through
// NCrashMailer. Sending runs off the GUI thread; a failure is shown and the window keeps its text
// for another try, a success closes it. Main thread only.
#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QString>
#include <QWidget>

namespace telvaro::maintenance {
class NCrashMailer;
}

class NCrashLog : public QObject {
    Q_OBJECT

  public:
    // Button tags: Send, and the button that closes the window without sending.
    enum ButtonTag { kSend = 1, kClose = 2 };

    explicit NCrashLog(QObject* parent = nullptr);
    ~NCrashLog() override;

    // The crash window, shown; `closed` follows when it closes. False when its file does not load.
    bool OpenCrash();
    // The support window, shown; the object deletes itself when the window closes. False when its
    // file does not load (the object is then deleted too).
    bool OpenSupport();

    // The action of every button: Send mails, any other button closes the window.
    void Send(int tag);

    bool IsSupport() const { return iSupport; }
    bool IsSending() const;
    QWidget* Window() const;
    QPlainTextEdit* Text() const { return iText; }
    QLineEdit* EMail() const { return iEMail; }
    QLineEdit* Subject() const { return iSubject; }
    QCheckBox* AttachLog() const { return iAttachLog; }
    QAbstractButton* Button(int tag) const;
    QProgressBar* Progress() const { return iProg; }

  signals:
    // After the mail went out (true) or failed (false, `message` shown to the user).
    void sent(bool ok, const QString& message);
    void closed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool Load(const QString& name);
    void awakeFromNib();
    void Finished(bool ok, const QString& message);
    void windowWillClose();

    bool iSupport = false;
    QPointer<QWidget> iWindow;
    QPointer<QPlainTextEdit> iText;
    QPointer<QLineEdit> iEMail;
    QPointer<QLineEdit> iSubject;
    QPointer<QCheckBox> iAttachLog;
    QPointer<QProgressBar> iProg;
    QPointer<QAbstractButton> iSend;
    telvaro::maintenance::NCrashMailer* mailer_ = nullptr;
    bool closing_ = false;
};
