// Asks the session user to prove who they are before a stored secret is shown. Windows take this
// interface; the program hands them the PAM check.
#pragma once

#include <functional>

class QWidget;

namespace telvaro::ui {

class Authorizer {
  public:
    virtual ~Authorizer() = default;
    // Asks, then calls `done` once with the answer (on the main thread), unless `window` has gone.
    virtual void IsUserAuthorized(QWidget* window, std::function<void(bool granted)> done) = 0;
};

}  // namespace telvaro::ui
