/*
 * Drives one crash or support window loaded from its form file: `Load` looks up its views by tag,
 * wires the two tagged buttons to `Send`, fills in the application name and the default sender
 * address, and centres it. `Send` creates the mailer on first use and starts a crash or support
 * mail; `Finished` ends the progress, re-enables Send, and closes the window on success or shows a
 * panel on failure. A close seen by the event filter deletes the mailer once, then a support
 * object deletes itself while a crash object emits `closed`.
 */
#include "telvaro/ui/maintenance/NCrashLog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>

#include "telvaro/maintenance/NCrashMailer.h"
#include "telvaro/platform/log.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/ui/common/NQuestion.h"
#include "telvaro/ui/common/kit.h"

namespace kit = telvaro::ui;
namespace mt = telvaro::maintenance;

namespace {

// View tags inside the form; they start after the button tags 1 and 2 declared in the header.
enum ViewTag {
    kTextTag = 3,
    kEMailTag = 4,
    kProgressTag = 5,
    kSubjectTag = 6,
    kAttachTag = 7,
    kAppTag = 10
};

// Only the first "-APP-" is replaced; 5 is the length of that marker, so "-APP- stopped" becomes
// the application name followed by " stopped".
void ReplaceApp(QString& text) {
    const qsizetype at = text.indexOf(QLatin1String("-APP-"));
    if (at >= 0) text.replace(at, 5, QCoreApplication::applicationName());
}

}  // namespace

NCrashLog::NCrashLog(QObject* parent) : QObject(parent) {}

NCrashLog::~NCrashLog() {
    // The mailer first: its thread may still report to this object.
    delete mailer_;
    delete iWindow;
}

// Views the form lacks stay null, and every later use checks for that.
bool NCrashLog::Load(const QString& name) {
    QWidget* w = kit::LoadWindow(name);
    if (w == nullptr) return false;
    iWindow = w;
    iText = kit::ViewWithTag<QPlainTextEdit>(w, kTextTag);
    iEMail = kit::ViewWithTag<QLineEdit>(w, kEMailTag);
    iProg = kit::ViewWithTag<QProgressBar>(w, kProgressTag);
    iSubject = kit::ViewWithTag<QLineEdit>(w, kSubjectTag);
    iAttachLog = kit::ViewWithTag<QCheckBox>(w, kAttachTag);
    iSend = kit::ViewWithTag<QAbstractButton>(w, kSend);
    // Only buttons tagged Send or Close are connected; the tag is captured by value, so each
    // button reports its own.
    for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
        const int tag = kit::Tag(b);
        if (tag == kSend || tag == kClose)
            connect(b, &QAbstractButton::clicked, this, [this, tag] { Send(tag); });
    }
    kit::SetUpSecondaryWindow(w, iSend);
    // The filter is what notices the window closing, by any route.
    w->installEventFilter(this);
    awakeFromNib();
    kit::StopProgress(iProg);
    if (iEMail) iEMail->setText(mt::copy_default_mail_address());
    // Centred on the screen: there may be no window manager to place it.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Sized before it is moved, so the centring uses the final size: a 400 by 300 window on an
        // area from (0,0) of 1920 by 1080 has centre (959,539) and goes to (759,389).
        w->adjustSize();
        w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    }
    return true;
}

void NCrashLog::awakeFromNib() {
    QString title = iWindow->windowTitle();
    ReplaceApp(title);
    iWindow->setWindowTitle(title);
    if (auto* label = kit::ViewWithTag<QLabel>(iWindow, kAppTag)) {
        QString text = label->text();
        ReplaceApp(text);
        label->setText(text);
    }
}

bool NCrashLog::OpenCrash() {
    // The kind is set before loading because `Send` and `windowWillClose` branch on it; a failed
    // crash load leaves the object to its caller, unlike the support case.
    iSupport = false;
    if (!Load(QStringLiteral("CrashLog"))) return false;
    kit::Present(iWindow);
    if (iText) iText->setFocus();
    return true;
}

bool NCrashLog::OpenSupport() {
    iSupport = true;
    if (!Load(QStringLiteral("Support"))) {
        deleteLater();
        return false;
    }
    kit::Present(iWindow);
    if (iSubject) iSubject->setFocus();
    return true;
}

QWidget* NCrashLog::Window() const {
    return iWindow;
}

// Searches the buttons afresh on each call and returns the first with the tag, or null when there
// is no window.
QAbstractButton* NCrashLog::Button(int tag) const {
    for (QAbstractButton* b :
         iWindow ? iWindow->findChildren<QAbstractButton*>() : QList<QAbstractButton*>{})
        if (kit::Tag(b) == tag) return b;
    return nullptr;
}

bool NCrashLog::IsSending() const {
    return mailer_ != nullptr && mailer_->IsSending();
}

// Any tag other than Send closes the window, which reaches `windowWillClose` through the event
// filter. A second Send while a mail runs is ignored, and one mailer serves every retry until the
// window closes.
void NCrashLog::Send(int tag) {
    if (!iWindow) return;
    if (tag != kSend) {
        iWindow->close();
        return;
    }
    if (IsSending()) return;
    if (mailer_ == nullptr) {
        mailer_ = new mt::NCrashMailer;
        connect(mailer_, &mt::NCrashMailer::finished, this, &NCrashLog::Finished);
    }
    const QString sender = iEMail ? iEMail->text() : QString();
    const QString text = iText ? iText->toPlainText() : QString();
    const bool started = iSupport
                             ? mailer_->SendSupport(sender, iSubject ? iSubject->text() : QString(),
                                                    text, iAttachLog && iAttachLog->isChecked())
                             : mailer_->SendCrash(sender, text);
    // When the mail does not start, the progress and the Send button stay as they were.
    if (!started) return;
    kit::StartProgress(iProg);
    if (iSend) iSend->setEnabled(false);
}

void NCrashLog::Finished(bool ok, const QString& message) {
    kit::StopProgress(iProg);
    if (iSend) iSend->setEnabled(true);
    // Logged at warning level only when the mail failed.
    telvaro::log::Format(ok ? telvaro::log::Level::Info : telvaro::log::Level::Warning,
                         telvaro::log::Category::Ui, "%s: %s",
                         iSupport ? "support request" : "crash report", qUtf8Printable(message));
    emit sent(ok, message);
    if (ok) {
        // Not from inside the mailer's signal: closing deletes the mailer.
        if (iWindow) QMetaObject::invokeMethod(iWindow, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    // The text stays in the window for another try.
    NQuestion::ShowSheet(NQuestion::FormatMessage(QStringLiteral("MailFailed"), message), 1,
                         NQuestion::kStop, iWindow);
}

bool NCrashLog::eventFilter(QObject* watched, QEvent* event) {
    // `closing_` makes the teardown run once even if more close events arrive; the event is still
    // passed on, so the window does close.
    if (watched == iWindow && event->type() == QEvent::Close && !closing_) {
        closing_ = true;
        windowWillClose();
    }
    return QObject::eventFilter(watched, event);
}

void NCrashLog::windowWillClose() {
    // A mail on its way is cancelled.
    delete mailer_;
    mailer_ = nullptr;
    // `deleteLater` rather than `delete`, because this runs from inside the window's close event.
    if (iSupport)
        deleteLater();
    else
        emit closed();
}
