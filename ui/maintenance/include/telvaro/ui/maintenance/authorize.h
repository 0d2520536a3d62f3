// The session user's own login password in a window-modal dialog, checked through PAM off the GUI
// thread. The window stays responsive while the check runs; a cancelled or closed dialog is a
// refusal.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>

#include "telvaro/ui/common/authorizer.h"

class QDialog;
class QWidget;

namespace telvaro::ui {

// The PAM check in the "Authorize" dialog.
class PamAuthorizer : public Authorizer {
  public:
    // `service` and `user`: the PAM service and the user asked for (the session user when empty).
    explicit PamAuthorizer(QString service = {}, QString user = {});
    void IsUserAuthorized(QWidget* window, std::function<void(bool granted)> done) override;

    // The open dialog (tests), or null.
    QDialog* Dialog() const { return dialog_; }
    // Failed tries that end the dialog with a refusal.
    static constexpr int kMaxTries = 3;

  private:
    QString service_;
    QString user_;
    QPointer<QDialog> dialog_;
};

}  // namespace telvaro::ui
