#include "app.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTimer>
#include <QWidget>

#include <cstdio>

#include "contacts.h"
#include "people.h"
#include "prefs_glue.h"
#include "signals.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/platform/log.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/main/look.h"
#include "telvaro/ui/maintenance/authorize.h"
#include "telvaro/ui/prefs/NPrefsWnd.h"
#include "telvaro/ui/skin/skin_look.h"

namespace telvaro::app {

void PhoneService::Raise() {
    QWidget* w = wnd_.Window();
    if (w == nullptr) return;
    telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Ui,
                         "a second start asked for the window");
    if (w->isMinimized()) w->showNormal();
    w->show();
    w->raise();
    w->activateWindow();
}

namespace {

// Asks the running instance to show its window; true when it answered.
bool RaiseRunningInstance(QDBusConnection& bus) {
    QDBusMessage call = QDBusMessage::createMethodCall(kServiceName, kObjectPath, kInterface,
                                                       QStringLiteral("Raise"));
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage)
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                             "the running Telvaro did not answer: %s",
                             qUtf8Printable(reply.errorMessage()));
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace

int Run(const QStringList& arguments) {
    if (arguments.contains(QStringLiteral("--crash-report"))) {
        // The crash window comes with the crash mailer; until then the report waits in the log.
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                             "Telvaro ended with a crash; its report is waiting in %s",
                             qUtf8Printable(CrashLogPath()));
        return 0;
    }
    InstallCrashHandlers(QCoreApplication::applicationFilePath());

    QDBusConnection bus = QDBusConnection::sessionBus();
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
        return RaiseRunningInstance(bus) ? 0 : 1;
    }

    NPrefs prefs;
    engine::Session session;
    // A line freed by its call's end stays selected, as the window shows it.
    session.SetReleasedLineState(LINE_ON);
    engine::Engine engine(session);
    ui::skin::SkinLook look;
    NMainWnd wnd(prefs, session, engine, look);
    Contacts contacts(wnd);
    People people(wnd, prefs, contacts.book);
    PhoneService service(wnd);
    if (own_name && !bus.registerObject(kObjectPath, &service, QDBusConnection::ExportAllSlots))
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                             "cannot offer %s on the session bus", kObjectPath);

    QuitSignals quit_signals([&wnd] { wnd.RequestQuit(); });
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &wnd,
                     [&wnd] { wnd.RequestQuit(); });
    EngineSkins skins;
    ui::PamAuthorizer authorizer;
    PrefsOwner prefs_owner(wnd, prefs, engine);
    NPrefsWnd prefs_wnd(prefs, skins, authorizer);
    prefs_wnd.SetDelegate(&prefs_owner);
    QObject::connect(&wnd, &NMainWnd::preferencesRequested, &prefs_wnd, &NPrefsWnd::Show);
    QApplication::setQuitOnLastWindowClosed(false);
    QTimer::singleShot(0, &wnd, &NMainWnd::ApplicationDidStarted);
    const int rc = QApplication::exec();
    if (own_name) {
        bus.unregisterObject(kObjectPath);
        bus.interface()->unregisterService(kServiceName);
    }
    return rc;
}

}  // namespace telvaro::app
