/*
 * Runs one upgrade check as a chain of windows driven by the downloader's signals. Versions and
 * notes fill the details window; the Details state swaps the check window for it; progress is
 * scaled to a 0 to 1000 bar; up-to-date, failure and finished download each show a message whose
 * dismissal ends the downloader, and its `ended` signal hides everything and deletes the object.
 * Download opens the folder panel, whose refusal asks the downloader, and an accepted folder
 * starts the download and switches to the download window. A user closing a window becomes Cancel
 * or Abort until the check is ending.
 */
#include "telvaro/ui/maintenance/NUpgrade.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QStandardPaths>

#include <algorithm>

#include "telvaro/platform/log.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/ui/common/NQuestion.h"
#include "telvaro/ui/common/kit.h"

namespace kit = telvaro::ui;
namespace mt = telvaro::maintenance;
using telvaro::strings::Localized;
using State = mt::NUpgradeDownloader::State;

namespace {

enum ViewTag {
    kAppTag = 10,
    kMyVerTag = 11,
    kNewVerTag = 12,
    kNotesTag = 13,
    kDownTextTag = 14,
    kProgressTag = 15,
    kCheckProgressTag = 16
};

// Unlike the crash window's helper, every "-APP-" in the title and the label is replaced.
void ReplaceApp(QWidget* w) {
    const QString app = QCoreApplication::applicationName();
    QString title = w->windowTitle();
    title.replace(QLatin1String("-APP-"), app);
    w->setWindowTitle(title);
    if (auto* label = kit::ViewWithTag<QLabel>(w, kAppTag)) {
        QString text = label->text();
        text.replace(QLatin1String("-APP-"), app);
        label->setText(text);
    }
}

// Centred on the screen, above ordinary windows.
void ShowCentred(QWidget* w) {
    // The flag is set before the window is shown, since changing a visible widget's window flags
    // hides it again.
    w->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    w->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    }
    kit::Present(w);
}

}  // namespace

NUpgrade::NUpgrade(const Options& options)
    : downloader_(std::make_unique<mt::NUpgradeDownloader>(options)) {
    mt::NUpgradeDownloader* d = downloader_.get();
    // Every connection uses this object as its context, so none fires after it is destroyed.
    connect(d, &mt::NUpgradeDownloader::versionsKnown, this,
            [this](const QString& own, const QString& server) {
                if (iMyVer) iMyVer->setText(own);
                if (iNewVer) iNewVer->setText(server);
            });
    connect(d, &mt::NUpgradeDownloader::notesReady, this, [this](const QString& text) {
        if (iNew) iNew->setPlainText(text);
    });
    connect(d, &mt::NUpgradeDownloader::stateChanged, this, &NUpgrade::StateChanged);
    connect(d, &mt::NUpgradeDownloader::progress, this, [this](qint64 received, qint64 total) {
        if (!iProgress) return;
        // A known total fills the bar in thousandths: 512 of 2048 bytes gives 250, and the clamp
        // keeps an over-report at 1000. A total of zero or below turns the bar into a busy
        // indicator.
        if (total > 0) {
            iProgress->setRange(0, 1000);
            iProgress->setValue(
                static_cast<int>(std::clamp<qint64>(received * 1000 / total, 0, 1000)));
        } else {
            iProgress->setRange(0, 0);
        }
    });
    connect(d, &mt::NUpgradeDownloader::upToDate, this, [this](const QString& message) {
        // The downloader is ended only once the user dismisses the message.
        ShowMessage(message, NQuestion::kNote, [this] { downloader_->End(); });
    });
    connect(d, &mt::NUpgradeDownloader::failed, this, [this](const QString& message) {
        ShowMessage(message, NQuestion::kStop, [this] { downloader_->End(); });
    });
    connect(d, &mt::NUpgradeDownloader::downloaded, this, [this](const QString&) {
        if (iProgress) {
            iProgress->setRange(0, 1000);
            iProgress->setValue(1000);
        }
        // Stop is disabled, so a finished download can no longer be aborted while the message is
        // up.
        if (auto* stop = kit::ViewWithTag<QAbstractButton>(iDownWindow, kAbort))
            stop->setEnabled(false);
        ShowMessage(Localized(QStringLiteral("DownOK")), NQuestion::kNote,
                    [this] { downloader_->End(); });
    });
    connect(d, &mt::NUpgradeDownloader::ended, this, &NUpgrade::Finish);
}

NUpgrade::~NUpgrade() {
    // The panel is a child of the details window; each pointer reads null once its widget is gone,
    // so a widget already deleted is skipped.
    delete panel_;
    delete iCheckWindow;
    delete iWindow;
    delete iDownWindow;
}

NUpgrade* NUpgrade::CheckForUpgradeWithProgress(const Options& options) {
    auto* u = new NUpgrade(options);
    // A failed load deletes the object before anything is shown; windows that did load go with it
    // in the destructor.
    if (!u->LoadWindows()) {
        delete u;
        return nullptr;
    }
    // The check window is shown before the check starts, so the first signals find it on screen.
    kit::StartProgress(u->iCheckProgress);
    ShowCentred(u->iCheckWindow);
    u->downloader_->CheckForUpgradeWithProgress();
    return u;
}

bool NUpgrade::LoadWindows() {
    iCheckWindow = kit::LoadWindow(QStringLiteral("UpgradeCheck"));
    iWindow = kit::LoadWindow(QStringLiteral("Upgrade"));
    iDownWindow = kit::LoadWindow(QStringLiteral("UpgradeDownload"));
    // All three windows must load, or the whole check is given up.
    if (!iCheckWindow || !iWindow || !iDownWindow) return false;
    for (QWidget* w : {iCheckWindow.data(), iWindow.data(), iDownWindow.data()}) {
        ReplaceApp(w);
        // Escape closes as the window's close button does: a cancel, or an abort.
        kit::SetUpSecondaryWindow(w);
        w->installEventFilter(this);
    }
    iMyVer = kit::ViewWithTag<QLabel>(iWindow, kMyVerTag);
    iNewVer = kit::ViewWithTag<QLabel>(iWindow, kNewVerTag);
    iNew = kit::ViewWithTag<QPlainTextEdit>(iWindow, kNotesTag);
    // Notes indent with tabs; four blanks' width reads better than the default.
    if (iNew) iNew->setTabStopDistance(4 * iNew->fontMetrics().horizontalAdvance(u' '));
    iCheckProgress = kit::ViewWithTag<QProgressBar>(iCheckWindow, kCheckProgressTag);
    iProgress = kit::ViewWithTag<QProgressBar>(iDownWindow, kProgressTag);
    iDownText = kit::ViewWithTag<QLabel>(iDownWindow, kDownTextTag);
    if (auto* b = kit::ViewWithTag<QAbstractButton>(iCheckWindow, kCancel))
        connect(b, &QAbstractButton::clicked, this, &NUpgrade::Cancel);
    if (auto* b = kit::ViewWithTag<QAbstractButton>(iWindow, kCancel))
        connect(b, &QAbstractButton::clicked, this, &NUpgrade::Cancel);
    if (auto* b = kit::ViewWithTag<QAbstractButton>(iWindow, kDownload))
        connect(b, &QAbstractButton::clicked, this, &NUpgrade::Download);
    if (auto* b = kit::ViewWithTag<QAbstractButton>(iDownWindow, kAbort))
        connect(b, &QAbstractButton::clicked, this, &NUpgrade::Abort);
    return true;
}

// The download window wins over details, and details over the check window; the check window is
// returned even when hidden, so a message panel always has a window to sit on.
QWidget* NUpgrade::FrontWindow() const {
    if (iDownWindow && iDownWindow->isVisible()) return iDownWindow;
    if (iWindow && iWindow->isVisible()) return iWindow;
    return iCheckWindow;
}

void NUpgrade::Raise() {
    if (QWidget* w = FrontWindow()) {
        w->raise();
        w->activateWindow();
    }
}

void NUpgrade::StateChanged(State state) {
    // Only the Details state is handled here; the other outcomes arrive through their own signals.
    if (state == State::Details) ShowDetails();
}

void NUpgrade::ShowDetails() {
    kit::StopProgress(iCheckProgress);
    iCheckWindow->hide();
    ShowCentred(iWindow);
}

void NUpgrade::ShowMessage(const QString& message, int icon, std::function<void()> then) {
    telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Ui, "update check: %s",
                         qUtf8Printable(message));
    emit messageShown(message);
    // The guarded pointer keeps a late dismissal from calling into an object already deleted.
    QPointer<NUpgrade> self(this);
    auto end = [self, then = std::move(then)](int) {
        if (self && then) then();
    };
    // When no panel could be shown, `then` still runs, queued, so the check does not stall; with
    // an empty `then` nothing is queued.
    if (NQuestion::ShowSheet(message, 1, icon, FrontWindow(), end) == nullptr && then)
        QMetaObject::invokeMethod(
            this, [end] { end(0); }, Qt::QueuedConnection);
}

void NUpgrade::Download() {
    // Only while the details are shown; a second click raises the panel already open.
    if (downloader_->state() != State::Details) return;
    if (panel_) {
        panel_->raise();
        return;
    }
    auto* panel = new NUpgradeFolderPanel(
        iWindow, [this](const QString& folder) { return downloader_->FolderRefusal(folder); });
    panel_ = panel;
    panel->setWindowTitle(
        Localized(QStringLiteral("UpdFolderTitle")).arg(downloader_->PackageName()));
    panel->setLabelText(QFileDialog::Accept, Localized(QStringLiteral("BtnDown")));
    QString start = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Home is used when there is no usable download folder.
    if (start.isEmpty() || !QFileInfo(start).isDir()) start = QDir::homePath();
    panel->setDirectory(start);
    connect(panel, &NUpgradeFolderPanel::refused, this, [this, panel](const QString& message) {
        emit messageShown(message);
        NQuestion::ShowSheet(message, 1, NQuestion::kStop, panel);
    });
    connect(panel, &QDialog::finished, this, [this, panel](int result) {
        // The folder is read before the panel is scheduled for deletion, and a download starts
        // only when the panel was accepted.
        const QString folder = panel->ChosenFolder();
        panel->deleteLater();
        if (result == QDialog::Accepted) LocalChoosen(folder);
    });
    panel->open();
}

bool NUpgrade::LocalChoosen(const QString& folder) {
    QString why;
    if (!downloader_->DownloadYRDKAt(folder, &why)) {
        // The details stay for another folder.
        ShowMessage(why, NQuestion::kStop, {});
        return false;
    }
    // The label shows where the package will be written, with the platform's path separators.
    if (iDownText)
        iDownText->setText(Localized(QStringLiteral("UpdDownloading"))
                               .arg(QDir::toNativeSeparators(downloader_->PackagePath())));
    // A busy bar until the first progress report gives a total.
    if (iProgress) iProgress->setRange(0, 0);
    iWindow->hide();
    ShowCentred(iDownWindow);
    return true;
}

void NUpgrade::Cancel() {
    downloader_->Cancel();
}

void NUpgrade::Abort() {
    downloader_->Abort();
}

void NUpgrade::Finish() {
    // `ending_` makes this run once and also stops the event filter from treating the closing of
    // windows as a user's cancel or abort.
    if (ending_) return;
    ending_ = true;
    for (QWidget* w : {iCheckWindow.data(), iWindow.data(), iDownWindow.data()})
        if (w) w->hide();
    // Deleted later because this runs from the downloader's `ended` signal.
    deleteLater();
}

bool NUpgrade::eventFilter(QObject* watched, QEvent* event) {
    // Only a user closes these windows; the check hides them as it moves on.
    if (event->type() == QEvent::Close && !ending_) {
        // Closing the download window aborts, closing either other window cancels; the event is
        // not consumed, so the window still closes.
        if (watched == iDownWindow)
            Abort();
        else if (watched == iWindow || watched == iCheckWindow)
            Cancel();
    }
    return QObject::eventFilter(watched, event);
}

NUpgradeFolderPanel::NUpgradeFolderPanel(QWidget* window,
                                         std::function<QString(const QString&)> refusal)
    : QFileDialog(window), refusal_(std::move(refusal)) {
    // Window-modal on the details window, and limited to choosing folders.
    setWindowModality(Qt::WindowModal);
    setFileMode(QFileDialog::Directory);
    setOption(QFileDialog::ShowDirsOnly, true);
    // Our own dialog, so that the refusal runs before it closes.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setAcceptMode(QFileDialog::AcceptOpen);
}

QString NUpgradeFolderPanel::ChosenFolder() const {
    // The first selected path, or an empty string when nothing is selected.
    return selectedFiles().value(0);
}

void NUpgradeFolderPanel::accept() {
    const QString folder = ChosenFolder();
    // Only an existing folder is put to the refusal; other input is left to the base dialog's own
    // handling.
    if (!folder.isEmpty() && QFileInfo(folder).isDir() && refusal_) {
        const QString why = refusal_(folder);
        // A non-empty reason is reported and the panel stays open for another folder.
        if (!why.isEmpty()) {
            emit refused(why);
            return;
        }
    }
    QFileDialog::accept();
}
