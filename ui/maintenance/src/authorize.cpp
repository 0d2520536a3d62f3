/*
 * Asks the user for a password in a window-modal dialog built from the "Authorize" window
 * resource, and reports the outcome once through a callback. IsUserAuthorized picks the user (the
 * stored one, or else the session user), fills the labels and buttons it finds by tag, and
 * connects OK and Return to an asynchronous password check against the stored service. A granted
 * result accepts the dialog. An error, or reaching kMaxTries wrong tries, rejects it. Any other
 * result re-enables the field for another try. The dialog's finished signal is the only place the
 * callback fires.
 */
#include "telvaro/ui/maintenance/authorize.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <memory>

#include "telvaro/maintenance/auth_check.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/ui/common/kit.h"

using telvaro::strings::Localized;
namespace mt = telvaro::maintenance;

namespace telvaro::ui {

// An empty service falls back to mt::kPamService. An empty user is kept as it is and resolved on
// each call, so the session user is read when the dialog opens.
PamAuthorizer::PamAuthorizer(QString service, QString user)
    : service_(service.isEmpty() ? QString::fromLatin1(mt::kPamService) : std::move(service)),
      user_(std::move(user)) {}

void PamAuthorizer::IsUserAuthorized(QWidget* window, std::function<void(bool)> done) {
    const QString user = user_.isEmpty() ? mt::SessionUserName() : user_;
    QWidget* content = LoadWindow(QStringLiteral("Authorize"));
    // If the resource is missing or no user is known, the call answers false at once and shows no
    // dialog. Deleting a null content does nothing.
    if (content == nullptr || user.isEmpty()) {
        delete content;
        if (done) done(false);
        return;
    }
    auto* dialog = new QDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(content->windowTitle());
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    dialog_ = dialog;

    auto* message = ViewWithTag<QLabel>(content, 11);
    auto* field = ViewWithTag<QLineEdit>(content, 10);
    auto* status = ViewWithTag<QLabel>(content, 12);
    auto* ok = ViewWithTag<QAbstractButton>(content, 1);
    auto* cancel = ViewWithTag<QAbstractButton>(content, 2);
    if (message) message->setText(Localized(QStringLiteral("AuthMsg")).arg(user));
    SetStaticTextFromResource(ViewWithTag(content, 14), QStringLiteral("AuthPassword"));
    SetPushButtonTextRes(ok, QStringLiteral("BtnOK"));
    SetPushButtonTextRes(cancel, QStringLiteral("BtnCancel"));

    // Answered once: by the check, by Cancel, Escape or closing the dialog (a refusal).
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
    // Moving the callback out and nulling the shared slot makes any second call do nothing, such
    // as a finished signal that follows an earlier answer.
    auto finish = [answer](bool granted) {
        auto once = std::move(*answer);
        *answer = nullptr;
        if (once) once(granted);
    };
    // The count of wrong tries is shared by every OK press on this dialog.
    auto tries = std::make_shared<int>(0);
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [finish](int result) { finish(result == QDialog::Accepted); });
    if (cancel) QObject::connect(cancel, &QAbstractButton::clicked, dialog, &QDialog::reject);
    if (ok && field) {
        QObject::connect(ok, &QAbstractButton::clicked, dialog, [=, service = service_] {
            // A disabled field means a check is already running, so a repeated click or Return is
            // ignored.
            if (!field->isEnabled()) return;
            QByteArray password = field->text().toUtf8();
            // The field is cleared before the check starts, so the typed text does not stay in the
            // widget while the bytes go to the check.
            field->clear();
            field->setEnabled(false);
            ok->setEnabled(false);
            if (status) status->setText(Localized(QStringLiteral("AuthChecking")));
            mt::CheckPasswordAsync(
                dialog, service, user, std::move(password), [=](mt::AuthResult result) {
                    if (result == mt::AuthResult::Granted) {
                        dialog->accept();
                        return;
                    }
                    // An Error rejects without counting a try. For Denied, the counter goes up
                    // first: with kMaxTries at 3, the tries go 1, 2, then 3 >= 3, which rejects.
                    if (result == mt::AuthResult::Error || ++*tries >= kMaxTries) {
                        dialog->reject();
                        return;
                    }
                    if (status) status->setText(Localized(QStringLiteral("AuthWrong")));
                    field->setEnabled(true);
                    ok->setEnabled(true);
                    field->setFocus();
                });
        });
        // Return in the field clicks OK, so it goes through the same disabled-field guard.
        QObject::connect(field, &QLineEdit::returnPressed, ok, &QAbstractButton::click);
    }
    dialog->open();
    if (field) field->setFocus();
}

}  // namespace telvaro::ui
