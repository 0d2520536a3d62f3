/*
 * Starts the softphone with one instance per user, using a name on the session bus. Run either
 * switches to crash-report mode or tries to take the bus name. When another process holds the
 * name, Run forwards a raise or dial request to it and exits. Otherwise it builds the prefs,
 * engine session, engine, main window and glue objects on its own stack, exports PhoneService and
 * runs the event loop. After the loop it saves the call history and gives the name back.
 * DialArgument supplies the number on both the forwarding path and the local path.
 */
#include "app.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QTimer>
#include <QWidget>

#include <cstdio>

#include "chat.h"
#include "contacts.h"
#include "maintenance_glue.h"
#include "people.h"
#include "prefs_glue.h"
#include "presence_glue.h"
#include "signals.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/platform/log.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/main/look.h"
#include "telvaro/ui/main/skin_look.h"
#include "telvaro/ui/maintenance/authorize.h"
#include "telvaro/ui/prefs/NPrefsWnd.h"

namespace telvaro::app {

// A second start calls this over the bus. It does nothing while the main window has no widget, and
// it restores a minimized window before presenting it.
void PhoneService::Raise() {
    QWidget* w = wnd_.Window();
    if (w == nullptr) return;
    telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Ui,
                         "a second start asked for the window");
    if (w->isMinimized()) w->showNormal();
    ui::Present(w);
}

bool PhoneService::Dial(const QString& number) {
    if (!NMainWnd::DialableNumber(number)) {
        // Outside text: neither shown nor logged as it came.
        if (calledFromDBus())
            sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("not a number to dial"));
        // Refused text still reaches DialRequest, but false is returned whatever DialRequest does
        // with it.
        wnd_.DialRequest(number);
        return false;
    }
    telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Ui,
                         "a dial request came from the desktop");
    return wnd_.DialRequest(number);
}

// Scans from index 1, past the program name, and returns on the first match. {"x","--dial","123"}
// gives "123", a trailing "--dial" gives "", and "--dial=456" gives "456" because mid(7) drops the
// seven-character prefix. "SIP:bob@h" comes back unchanged, since only its first five characters
// are lowercased for the test.
QString DialArgument(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("--dial")) return i + 1 < arguments.size() ? arguments[i + 1] : "";
        if (a.startsWith(QLatin1String("--dial="))) return a.mid(7);
        const QString lower = a.left(5).toLower();
        if (lower.startsWith(QLatin1String("sip:")) || lower.startsWith(QLatin1String("sips:")) ||
            lower.startsWith(QLatin1String("tel:")))
            return a;
    }
    return {};
}

namespace {

// Asks the running instance to show its window, or to dial `number`; true when it answered.
bool RaiseRunningInstance(QDBusConnection& bus, const QString& number) {
    // With no number the call is Raise with no arguments; otherwise it is Dial, with the number
    // appended.
    QDBusMessage call = QDBusMessage::createMethodCall(
        kServiceName, kObjectPath, kInterface,
        number.isEmpty() ? QStringLiteral("Raise") : QStringLiteral("Dial"));
    if (!number.isEmpty()) call << number;
    // Blocks for up to 5000 ms. Only a normal reply counts as answered; an error reply is logged
    // and gives false.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage)
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                             "the running Telvaro did not answer: %s",
                             qUtf8Printable(reply.errorMessage()));
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace

int Run(const QStringList& arguments) {
    // Every window without an icon of its own (question panels, the crash reporter) shows ours.
    QApplication::setWindowIcon(ui::Image(QStringLiteral("telvaro")));
    // Crash-report mode returns before crash handlers are installed or the bus is touched. The
    // window icon is set before this check, so that mode shows the icon too.
    if (arguments.contains(QStringLiteral("--crash-report"))) return RunCrashReport();
    InstallCrashHandlers(QCoreApplication::applicationFilePath());

    QDBusConnection bus = QDBusConnection::sessionBus();
    // own_name stays false when there is no bus. The program then still runs, but it exports
    // nothing and unregisters nothing at exit.
    bool own_name = false;
    if (!bus.isConnected()) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                             "no session bus (%s): a second Telvaro will not find this one",
                             qUtf8Printable(bus.lastError().message()));
    } else if (bus.interface()
                   ->registerService(kServiceName, QDBusConnectionInterface::DontQueueService,
                                     QDBusConnectionInterface::DontAllowReplacement)
                   .value() == QDBusConnectionInterface::ServiceRegistered) {
        own_name = true;
    } else {
        // Another process holds the name, because DontQueueService refuses to wait for it. Exit 0
        // if that process answered and 1 if not; nothing else is built.
        return RaiseRunningInstance(bus, DialArgument(arguments)) ? 0 : 1;
    }

    // Each object below takes references to objects built before it. They are destroyed in reverse
    // order, so reordering them would hand out references to objects not yet built.
    NPrefs prefs;
    engine::Session session;
    // A line freed by its call's end stays selected, as the window shows it.
    session.SetReleasedLineState(LINE_ON);
    engine::Engine engine(session);
    ui::SkinLook look;
    NMainWnd wnd(prefs, session, engine, look);
    Contacts contacts(wnd);
    PresenceOwner presence(session, engine, contacts.book);
    ConnectChats(session);
    People people(wnd, prefs, contacts.book);
    PhoneService service(wnd);
    // The service is exported only while this process holds the name; a failure is only logged.
    if (own_name && !bus.registerObject(kObjectPath, &service, QDBusConnection::ExportAllSlots))
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                             "cannot offer %s on the session bus", kObjectPath);

    // Process signals and the session manager's commit-data request both quit through RequestQuit,
    // the same path the menu uses.
    QuitSignals quit_signals([&wnd] { wnd.RequestQuit(); });
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &wnd,
                     [&wnd] { wnd.RequestQuit(); });
    ui::PamAuthorizer authorizer;
    Preferences preferences(wnd, prefs, engine, authorizer);
    ConnectMaintenance(wnd);
    // Closing the last window does not end the loop; only an explicit quit does.
    QApplication::setQuitOnLastWindowClosed(false);
    // Zero-delay timers run once exec has started the event loop.
    QTimer::singleShot(0, &wnd, &NMainWnd::ApplicationDidStarted);
    const QString dial = DialArgument(arguments);
    if (!dial.isEmpty()) QTimer::singleShot(0, &wnd, [&wnd, dial] { wnd.DialRequest(dial); });
    const int rc = QApplication::exec();
    // The history is written after the loop ends, before the stack objects are destroyed.
    contacts.calls.Save();
    if (own_name) {
        bus.unregisterObject(kObjectPath);
        bus.interface()->unregisterService(kServiceName);
    }
    return rc;
}

}  // namespace telvaro::app
