// The program: the stores, the engine session and the main window, their signals connected, one
// instance per user (D-Bus name org.dravik.Telvaro) and the process's signals.
#pragma once

#include <QDBusContext>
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

// The number a command line asks to dial: the argument after --dial, or a sip:, sips: or tel:
// link; empty when there is none.
QString DialArgument(const QStringList& arguments);

// The object on the bus: a second start asks it to raise the window or to dial.
class PhoneService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.dravik.Telvaro.Phone")
  public:
    explicit PhoneService(NMainWnd& wnd, QObject* parent = nullptr) : QObject(parent), wnd_(wnd) {}
  public Q_SLOTS:
    void Raise();
    // Places a call to a number or a sip:/tel: address; text that is not one is refused with
    // org.freedesktop.DBus.Error.InvalidArgs. True when the call went out (false: the reason is
    // on the window's status line, or the number waits for a registration).
    bool Dial(const QString& number);

  private:
    NMainWnd& wnd_;
};

}  // namespace telvaro::app
