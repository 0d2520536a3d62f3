// The program: the stores, the engine session and the main window, their signals connected, one
// instance per user (D-Bus name org.dravik.Telvaro) and the process's signals.
#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

class NMainWnd;
class NPrefs;

namespace telvaro::engine {
class Engine;
class Session;
}  // namespace telvaro::engine
namespace telvaro::ui {
class NMainWndLook;
}

namespace telvaro::app {

class QuitSignals;

// The D-Bus name and object that keep one instance per user.
inline constexpr const char* kServiceName = "org.dravik.Telvaro";
inline constexpr const char* kObjectPath = "/Phone";
inline constexpr const char* kInterface = "org.dravik.Telvaro.Phone";

// Runs the program with a QApplication already made; the exit status.
int Run(const QStringList& arguments);

// The object on the bus: a second start asks it to raise the window.
class PhoneService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.dravik.Telvaro.Phone")
  public:
    explicit PhoneService(NMainWnd& wnd, QObject* parent = nullptr) : QObject(parent), wnd_(wnd) {}
  public Q_SLOTS:
    void Raise();

  private:
    NMainWnd& wnd_;
};

}  // namespace telvaro::app
