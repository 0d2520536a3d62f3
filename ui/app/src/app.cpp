#include "app.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <filesystem>

#include "signals.h"
#include "telvaro/engine/audio/sound_device.h"
#include "telvaro/engine/phone.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/platform/log.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/main/look.h"
#include "telvaro/ui/maintenance/authorize.h"
#include "telvaro/ui/prefs/NPrefsWnd.h"
#include "telvaro/ui/skin/skin_files.h"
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

// What the preferences window hands to the main window and the running engine.
class PrefsOwner : public NPrefsOwner {
  public:
    PrefsOwner(NMainWnd& wnd, NPrefs& prefs, engine::Engine& engine)
        : wnd_(wnd), prefs_(prefs), engine_(engine) {}
    void Register() override { wnd_.Register(); }
    // Unregisters every identity whose account is gone or no longer enabled.
    void UnregAcctRemoved() override {
        if (!engine_.Running()) return;
        std::vector<int> gone;
        for (int pos = 0, n = sip_account_count(); pos < n; ++pos) {
            const std::optional<sip_account> a = sip_account_find(pos, SIP_ACCOUNT_BY_POSITION);
            if (a && !Wanted(*a)) gone.push_back(pos);
        }
        // From the end, so the positions still to come stay where they were.
        for (auto it = gone.rbegin(); it != gone.rend(); ++it) unregister_account(*it);
    }
    void PrefsApplied() override {
        engine::Engine::SetLocalRtpPort(prefs_.PortText());
        if (engine_.Phone() != nullptr && engine_.Phone()->GetSoundDevice() != nullptr)
            engine_.Phone()->GetSoundDevice()->SetCurrentDevices(prefs_.InputDevice(),
                                                                 prefs_.OutputDevice());
    }
    bool ChangeSkin(const QString& name) override { return wnd_.ChangeSkin(name); }
    bool LoadFromNib(bool keep, bool show) override { return wnd_.LoadFromNib(keep, show); }

  private:
    bool Wanted(const sip_account& a) const {
        for (const QVariant& v : prefs_.SIPArray()) {
            const QVariantMap m = v.toMap();
            if (m.value("Enabled").toString() == "Y" &&
                m.value("UserId").toString().toStdString() == a.user &&
                m.value("Route").toString().toStdString() == a.domain)
                return true;
        }
        return false;
    }

    NMainWnd& wnd_;
    NPrefs& prefs_;
    engine::Engine& engine_;
};

// The skin engine as the preferences window's skin chooser sees it.
class EngineSkins : public NSkinSource {
  public:
    QStringList GetSkins() override {
        QStringList names;
        for (const std::filesystem::path& dir : ui::skin::SkinSearchDirs()) {
            std::error_code ec;
            for (auto it = std::filesystem::directory_iterator(dir, ec);
                 !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
                const QString name = QString::fromStdString(it->path().filename().string());
                if (!it->is_directory(ec) || names.contains(name) ||
                    !ui::skin::IsValidSkinName(name))
                    continue;
                // A user's copy of a skin hides the data root's; a broken one is not offered.
                if (auto why = ui::skin::CheckSkin(it->path())) {
                    telvaro::log::Write(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                                        why->toStdString());
                    continue;
                }
                names << name;
            }
        }
        names.sort(Qt::CaseInsensitive);
        return names;
    }
    QString SkinFolder(const QString& name) override {
        return QString::fromStdString(ui::skin::SkinFolder(name).string());
    }
    QString CheckSkin(const QString& folder) override {
        return ui::skin::CheckSkin(Path(folder)).value_or(QString());
    }
    int InstallSkin(const QString& folder) override { return ui::skin::InstallSkin(Path(folder)); }
    QPointF GetObjectPos(const QString& name, const QString& folder) override {
        return ui::skin::GetObjectPos(name.toLatin1().constData(), Path(folder));
    }

  private:
    static std::filesystem::path Path(const QString& folder) {
        return std::filesystem::path(QFile::encodeName(folder).toStdString());
    }
};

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
