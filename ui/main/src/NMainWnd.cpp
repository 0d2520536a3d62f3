// The life cycle: start-up, window (re)load, start at login, quit handshake and release.
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/platform/log.h"

#include <sys/utsname.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMovie>
#include <QSaveFile>

#include "tags.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/platform/paths.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/NAppHelp.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/main/look.h"
#include "telvaro/ui/skin/NSkins.h"
#include "telvaro/ui/skin/NTranspView.h"

using telvaro::strings::Localized;
namespace kit = telvaro::ui;
using namespace telvaro::ui::main_tags;

// Set by the constructor and cleared by ApplicationWillTerminate; the destructor clears it only
// while it still points at this object.
NMainWnd* gMainWnd = nullptr;

namespace {

// The quit handshake's waits: unregistrations get 4.5 s, then termination is asked again 0.5 s
// later; an answer that leaves nothing registered ends the wait 0.5 s after it came.
constexpr int kUnregisterWaitMs = 4500;
constexpr int kTerminateDelayMs = 500;

// Skin name of the built-in look.
const QString kBuiltInSkin = QStringLiteral("iPod");

}  // namespace

// Nothing is shown or started here. The timers are only wired up, and the clear timer starts in
// ApplicationDidStarted. NAnimButton is registered as a widget class before LoadFromNib can ask
// for any form.
NMainWnd::NMainWnd(NPrefs& prefs, telvaro::engine::Session& session,
                   telvaro::engine::Engine& engine, telvaro::ui::NMainWndLook& look,
                   QObject* parent)
    : QObject(parent), prefs_(prefs), session_(session), engine_(engine), look_(look) {
    gMainWnd = this;
    kit::RegisterWidgetClass(QStringLiteral("NAnimButton"), [](QWidget* owner, const QString&) {
        return static_cast<QWidget*>(new NAnimButton(owner));
    });
    // ClearTimer runs every 500 ms from start-up until the quit handshake or the release stops it.
    iClearTimer.setInterval(500);
    connect(&iClearTimer, &QTimer::timeout, this, &NMainWnd::ClearTimer);
    termination_timer_.setSingleShot(true);
    connect(&termination_timer_, &QTimer::timeout, this, &NMainWnd::TerminateAfterTimeout);
    // Each of the six rows, including the general row 0, gets its own single-shot restore and
    // codec timer. Each lambda captures its row index, so a timeout touches only that row.
    // Starting a running single-shot timer again reschedules it rather than stacking a second
    // timeout.
    for (int l = 0; l < kRows; ++l) {
        status_restore_[l].setSingleShot(true);
        connect(&status_restore_[l], &QTimer::timeout, this, [this, l] { SetStatusField(l); });
        codec_delay_[l].setSingleShot(true);
        connect(&codec_delay_[l], &QTimer::timeout, this, [this, l] { ShowCodec(l); });
    }
    // The registration signal has two receivers. Qt calls them in connection order, so
    // RegistrationChanged updates the state before the Numbers window, if visible, is refilled
    // from it.
    connect(&session_, &telvaro::engine::Session::registrationChanged, this,
            &NMainWnd::RegistrationChanged);
    // The lambda drops the signal's arguments, so every line change is handled as a full refresh.
    connect(&session_, &telvaro::engine::Session::lineChanged, this,
            [this] { LineStateHasChanged(); });
    connect(&session_, &telvaro::engine::Session::registrationChanged, this, [this] {
        if (iNumbers && iNumbers->isVisible()) FillNumbers();
    });
    ConnectSession();
}

// The delegate and the event filter are removed before deletion, so nothing the dying window sends
// reaches this object. Deleting a null QPointer does nothing.
NMainWnd::~NMainWnd() {
    // The window tells nothing more while it goes.
    if (iWindow) {
        iWindow->removeEventFilter(this);
        iWindow->SetDelegate(nullptr);
    }
    delete iWindow;
    delete iAbout;
    if (gMainWnd == this) gMainWnd = nullptr;
}

void NMainWnd::ApplicationDidStarted() {
    // Guarded so that start-up, including the applicationStateChanged connection below, happens
    // once.
    if (started_) return;
    started_ = true;
    const QString skin = prefs_.CurrentSkin();
    QString why;
    // The short-circuit means CheckSkin is asked only for a skin other than the built-in one, and
    // `why` is filled only then. With the built-in name, use_skin is false and nothing is logged.
    const bool use_skin = skin != kBuiltInSkin && (why = look_.CheckSkin(skin)).isEmpty();
    if (skin != kBuiltInSkin && !use_skin)
        telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Ui,
                             "skin \"%s\" not applied: %s", qUtf8Printable(skin),
                             qUtf8Printable(why));
    // A failed lookup leaves the address 0, as MyIPAddress documents.
    if (!NAppHelp::GetMyIPAddress(&iMyIPAddress)) iMyIPAddress.s_addr = 0;
    // Turning the lines off may write texts into the rows, so all six rows are wiped right after.
    for (int l = 1; l <= CALL_LINES; ++l) SetLine(l, LINE_OFF);
    iLines = {};
    telvaro::engine::Engine::SetLocalRtpPort(prefs_.PortText());

    bool have_account = false;
    // One account is enough. It counts only if Enabled is exactly "Y" and both Route and UserId
    // are non-empty.
    for (const QVariant& v : prefs_.SIPArray()) {
        const QVariantMap a = v.toMap();
        if (a.value("Enabled").toString() == "Y" && !a.value("Route").toString().isEmpty() &&
            !a.value("UserId").toString().isEmpty())
            have_account = true;
    }
    // The registrar is asked before the form and the skin load, which take longer than it takes
    // to answer; what the registration has to show waits in the status row until the window is
    // there.
    if (have_account) Register();
    // LoadFromNib(false, …) resets row 0 to "Connecting..." in black. Saving the row first and
    // restoring it afterwards keeps what Register wrote. Without an account this row is empty.
    const Row registration = iLines[0];
    // A skinned window is shown once the skin is on it.
    LoadFromNib(false, !use_skin);
    iLines[0] = registration;
    // The seam of the skin engine: the window is loaded and its lines are off.
    if (use_skin) ChangeSkin(skin);
    // The animation runs while it connects; a registration that could not start ended it.
    if (registration[kStatus] == Localized("MWConn")) SetAnimation(QStringLiteral("loging"));
    ShowWindow();
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        if (s == Qt::ApplicationActive)
            AppIsActive();
        else
            AppIsDeactive();
    });

    // Without a usable account, the general row turns red with the "no server" text, the reason is
    // kept for the summary, and the preferences window is requested.
    if (!have_account) {
        registration_note_ = Localized("MWNoSrv");
        SetMsg(QColor::fromRgbF(1, 0, 0), 0);
        SetMsg(Localized("MWNoSrv"), kStatus, 0);
        ClearAnimation();
        Q_EMIT preferencesRequested();
    }
    // The row kept in iLines is written onto the freshly loaded field views.
    DisplayMessagesForLine(0);
    // clearing_ is set before the timer starts; both quit paths clear it again before stopping the
    // timer.
    clearing_ = true;
    iClearTimer.start();
    telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Ui, "%s started",
                         qUtf8Printable(QCoreApplication::applicationName()));
}

bool NMainWnd::LoadFromNib(bool keep, bool show) {
    QString kept[8];
    bool mc_hidden = true;
    // Only a keeping reload resets the look and saves the visible field texts and the missed-call
    // mark, because the old views are destroyed below.
    if (keep) {
        look_.Reset();
        for (size_t i = 0; i < kFields.size(); ++i)
            if (fields_[i]) kept[i] = fields_[i]->text();
        if (iMc) mc_hidden = iMc->isHidden();
    }
    // The running animation's name is read from the old view, but it is restarted only on a
    // keeping reload.
    const QString animation = iImage ? iImage->property("animationName").toString() : QString();
    if (iWindow) {
        iWindow->removeEventFilter(this);
        iWindow->SetDelegate(nullptr);
        iWindow->hide();
        // deleteLater defers destruction until control returns to the event loop. Detaching the
        // window first stops the closing window from reporting to this controller.
        iWindow->deleteLater();
    }
    // Cleared before loading, so a failed load leaves the controller with no window rather than a
    // pointer to the one being deleted.
    iWindow = nullptr;
    iImage = nullptr;
    QWidget* form = kit::LoadWindow(QStringLiteral("MainWnd"));
    if (form == nullptr) return false;
    // The form is the content of a frameless window drawn by its picture: the window moves by
    // its picture and hands typed keys, status clicks and line buttons to this controller.
    auto* window = new NTranspWnd;
    window->setWindowTitle(form->windowTitle());
    window->setWindowIcon(kit::Image(QStringLiteral("telvaro")));
    window->SetContentView(form);
    if (NTranspView* picture = NSkins::GetTransView(window))
        picture->SetImage(look_.WindowImage().toImage());
    window->SetDelegate(this);
    window->installEventFilter(this);
    iWindow = window;
    FindControls();
    BuildMenu();

    // Every field and line button starts blank and off; the code below then refills them.
    for (Field f : kFields) ShowField(f, QString());
    for (int l = 1; l <= CALL_LINES; ++l) SetButtonLine(l, LINE_OFF);
    if (iMainView) iMainView->setPixmap(look_.Window2Image());
    if (keep) {
        for (size_t i = 0; i < kFields.size(); ++i) ShowField(kFields[i], kept[i]);
        if (iMc) iMc->setHidden(mc_hidden);
    } else {
        if (iMc) iMc->hide();
        // A fresh load puts row 0 back to the connecting text in black, with its other fields
        // empty.
        for (Field f : {kDisplay, kInternalNr, kSIPmsg, kCodec, kTime}) SetMsg(QString(), f, 0);
        SetMsg(Localized("MWConn"), kStatus, 0);
        SetMsg(QColor(Qt::black), 0);
        ClearStatusForLine(0);
    }
    // The new buttons and view show what the lines and the animation were showing; running
    // call timers go on.
    for (int l = 1; l <= CALL_LINES; ++l) SetButtonLine(l, engine_.LineState(l));
    UpdateLineToolTips();
    if (keep && !animation.isEmpty()) SetAnimation(animation);
    ShowMute();
    ShowSaldo();
    UpdateStatusRect();
    if (show) ShowWindow();
    return true;
}

void NMainWnd::ShowWindow() {
    if (iWindow) iWindow->makeKeyAndOrderFront();
}

void NMainWnd::UpdateStatusRect() {
    QLabel* status = FieldView(kStatus);
    if (!iWindow || !status) return;
    // mapTo walks the parent chain. A status label at (20,40) inside a panel at (10,5) becomes
    // (30,45) in window coordinates.
    iWindow->SetStatusRect(QRect(status->mapTo(iWindow, QPoint(0, 0)), status->size()));
}

void NMainWnd::FindControls() {
    // fields_ is indexed in parallel with kFields. A tag missing from the form leaves a null
    // QPointer.
    for (size_t i = 0; i < kFields.size(); ++i)
        fields_[i] = kit::ViewWithTag<QLabel>(iWindow, kFields[i]);
    iMainView = iWindow->findChild<QLabel*>(QStringLiteral("iMainView"));
    iMc = kit::ViewWithTag<QAbstractButton>(iWindow, kTagMissedCalls);
    if (auto* close = kit::ViewWithTag<QAbstractButton>(iWindow, kTagClose))
        connect(close, &QAbstractButton::clicked, iWindow, &QWidget::close);
    if (auto* min = kit::ViewWithTag<QAbstractButton>(iWindow, kTagMinimize))
        connect(min, &QAbstractButton::clicked, iWindow, &NTranspWnd::Miniaturize);
    if (auto* menu = kit::ViewWithTag<QAbstractButton>(iWindow, kTagMenu))
        connect(menu, &QAbstractButton::clicked, this, &NMainWnd::preferencesRequested);
    // Buttons of a new form need their connections again, since the old connections died with the
    // old widgets.
    ConnectCallControls();
}

void NMainWnd::BuildMenu() {
    // The actions are children of the window, so they go away with it and are rebuilt on every
    // load. WindowShortcut makes Ctrl+, and Ctrl+Q work only while the main window is active.
    auto add = [this](const char* key, const QKeySequence& keys, auto slot) {
        auto* action = new QAction(Localized(key), iWindow);
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, slot);
        iWindow->addAction(action);
        return action;
    };
    add("MenuPrefs", QKeySequence(Qt::CTRL | Qt::Key_Comma),
        [this] { Q_EMIT preferencesRequested(); });
    add("MenuAbout", QKeySequence(), [this] { ShowAbout(); });
    QAction* login = add("MenuStartAtLogin", QKeySequence(), [this] { ChangeTLStartup(); });
    login->setCheckable(true);
    login->setObjectName(QStringLiteral("startAtLogin"));
    add("MenuCheckForUpdate", QKeySequence(), [this] { Q_EMIT checkForUpdateRequested(); });
    add("MenuSupport", QKeySequence(), [this] { Q_EMIT supportRequested(); });
    // Quit must be added last: ContextMenu puts a separator before the last action.
    add("MenuQuit", QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { RequestQuit(); });
}

void NMainWnd::ContextMenu(const QPoint& at) {
    QMenu menu(iWindow);
    // A window whose button the look does not show stays reachable from here.
    for (auto [tag, key] : {std::pair{kTagAddressBook, "MenuAddressBook"},
                            {kTagHistory, "MenuLastCalls"},
                            {kTagSearch, "MenuSearch"},
                            {kTagNumbers, "MenuNumbers"},
                            {kTagPeers, "MenuPeers"}}) {
        QWidget* button = kit::ViewWithTag(iWindow, tag);
        if (!button || button->isHidden())
            menu.addAction(Localized(key), this, [this, tag = tag] { ButtonPressed(tag); });
    }
    // A separator appears only when at least one hidden-button entry was added.
    if (!menu.isEmpty()) menu.addSeparator();
    const QList<QAction*> actions = iWindow->actions();
    for (QAction* a : actions) {
        // The switch shows the autostart entry as it is now, whoever changed it.
        if (a->objectName() == QLatin1String("startAtLogin")) a->setChecked(StartsAtLogin());
        if (a == actions.last()) menu.addSeparator();
        menu.addAction(a);
    }
    // The menu lives on the stack; exec blocks until a choice is made or the menu is dismissed.
    menu.exec(at);
}

bool NMainWnd::eventFilter(QObject* watched, QEvent* event) {
    if (watched != iWindow) return QObject::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Close:
            // Closing the main window quits, through the handshake.
            QTimer::singleShot(0, this, &NMainWnd::RequestQuit);
            return false;
        case QEvent::ContextMenu:
            ContextMenu(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        default:
            return false;
    }
}

bool NMainWnd::ChangeSkin(const QString& name) {
    if (!iWindow) return false;
    const int rc = look_.ChangeSkinFor(iWindow, name);
    // The look returns 0 for success; any other value leaves the window as it was.
    if (rc == 0) {
        // The skin moved the status field and the window buttons.
        UpdateStatusRect();
        ShowWindow();
    }
    return rc == 0;
}

void NMainWnd::RequestQuit() {
    if (terminated_) return;
    // A postponed answer returns here without terminating. The termination timer later calls
    // RequestQuit again.
    if (applicationShouldTerminate()) ApplicationWillTerminate();
}

bool NMainWnd::applicationShouldTerminate() {
    // The second pass of a postponed quit always agrees. For example, a request at 0 s
    // unregisters, the timer fires at 4.5 s, RequestQuit runs at 5 s, and this returns true.
    if (iTerminationDelay) return true;
    if (engine_.Running()) {
        // The calls end here: their close events come too late or not at all.
        SetDurationForCall();
        engine_.HangUpAll();
        // Termination is postponed only when something is registered and UnregisterAll accepts the
        // request. Otherwise, the program terminates right away.
        if (engine_.RegisteredCount() > 0 && engine_.UnregisterAll()) {
            iTerminationDelay = true;
            termination_timer_.start(kUnregisterWaitMs);
            if (iWindow) iWindow->hide();
            return false;
        }
    }
    // The clear timer stops before termination is agreed, so it cannot tick into the release.
    clearing_ = false;
    iClearTimer.stop();
    return true;
}

void NMainWnd::TerminateAfterTimeout() {
    QTimer::singleShot(kTerminateDelayMs, this, &NMainWnd::RequestQuit);
}

void NMainWnd::ApplicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    clearing_ = false;
    iClearTimer.stop();
    termination_timer_.stop();
    // Resetting each unique_ptr destroys the per-line call timers outright, so no duration tick
    // fires during the release.
    for (int l = 0; l < kRows; ++l) {
        status_restore_[l].stop();
        codec_delay_[l].stop();
        iTimeTimer[l].reset();
    }
    ClearAnimation();
    if (iWindow) iWindow->hide();
    if (iAbout) iAbout->hide();
    // Call durations are saved before `terminating` is emitted, so the history saves its entries
    // with their durations.
    SetDurationForCall();
    Q_EMIT terminating();
    engine_.StopSound();
    // Watchers learn that we are gone while the stack still runs.
    engine_.PublishClosed();
    engine_.Release();
    gMainWnd = nullptr;
    telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Ui,
                         "%s has been terminated.",
                         qUtf8Printable(QCoreApplication::applicationName()));
    // This asks the event loop to end; control returns to the caller of exec.
    QCoreApplication::exit(0);
}

QString NMainWnd::OSVersion() {
    utsname u{};
    // Empty when uname fails.
    return ::uname(&u) == 0 ? QString::fromLocal8Bit(u.release) : QString();
}

bool NMainWnd::ContainsObject(const QStringList& servers, const QString& host) {
    for (const QString& s : servers)
        if (s.section(u':', 0, 0) == host) return true;
    return false;
}

void NMainWnd::AppIsActive() {
    if (iWindow) iWindow->setWindowOpacity(1.0);
}

void NMainWnd::AppIsDeactive() {
    if (iWindow) iWindow->setWindowOpacity(0.8);
}

QString NMainWnd::AutostartFile() {
    // The file is <config home>/autostart/telvaro.desktop; whether it exists is the switch's
    // state.
    return QString::fromStdString(
        (telvaro::paths::ConfigHome() / "autostart" / "telvaro.desktop").string());
}

bool NMainWnd::StartsAtLogin() const {
    return QFile::exists(AutostartFile());
}

void NMainWnd::ChangeTLStartup() {
    const QString file = AutostartFile();
    // The click toggles: an existing entry is removed, a missing one is written.
    if (StartsAtLogin()) {
        if (!QFile::remove(file))
            telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                                 "cannot remove %s", qUtf8Printable(file));
        return;
    }
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSaveFile out(file);
    const QString program = QCoreApplication::applicationFilePath();
    // Exec takes a quoted path: a folder name with blanks stays one argument.
    QString quoted = program;
    // Backslashes are doubled before quotes are escaped, so the backslash added for a quote is not
    // doubled. For example, a"b becomes a\"b.
    quoted.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
    const QByteArray entry = QStringLiteral(
                                 "[Desktop Entry]\nType=Application\nName=Telvaro\n"
                                 "Exec=\"%1\"\nIcon=telvaro\n"
                                 "X-GNOME-Autostart-enabled=true\n")
                                 .arg(quoted)
                                 .toUtf8();
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves no partial entry.
    if (!out.open(QIODevice::WriteOnly) || out.write(entry) != entry.size() || !out.commit())
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                             "cannot write %s: %s", qUtf8Printable(file),
                             qUtf8Printable(out.errorString()));
}

void NMainWnd::ShowAbout() {
    // The About window is loaded once and reused. A failed load shows nothing, and the next call
    // tries again.
    if (!iAbout) {
        iAbout = kit::LoadWindow(QStringLiteral("About"));
        if (!iAbout) return;
        iAbout->setWindowFlags(Qt::Dialog);
        if (auto* view = iAbout->findChild<QLabel*>(QStringLiteral("iAboutView")))
            view->setPixmap(kit::Image(QStringLiteral("about")));
        if (auto* version = kit::ViewWithTag<QLabel>(iAbout, kTagAboutVersion))
            version->setText(Localized("AboutVersion").arg(NAppHelp::GetJustVersion()));
        kit::SetStaticTextFromResource(kit::ViewWithTag<QLabel>(iAbout, kTagAboutCopyright),
                                       "AboutCopyright");
        iAbout->setWindowTitle(Localized("AboutTitle"));
        auto* ok = kit::ViewWithTag<QAbstractButton>(iAbout, kTagAboutOk);
        // OK hides the window rather than closing it, so the same instance is shown next time; the
        // destructor deletes it.
        if (ok) connect(ok, &QAbstractButton::clicked, iAbout, &QWidget::hide);
        kit::SetUpSecondaryWindow(iAbout, ok);
    }
    kit::Present(iAbout);
}
