// The windows of one check for a new version: the check window while the version file loads, the
// details window (both versions, the release notes as plain text, Download), the folder panel (a
// window-modal file dialog that refuses a folder already holding the package), and the download
// window with its progress; messages are question panels on the window in front. The downloader
// does the work; this object owns it and its windows, and deletes itself when the check ends.
// Main thread only.
#pragma once

#include <QFileDialog>
#include <QLabel>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "telvaro/maintenance/upgrade/NUpgradeDownloader.h"

class NUpgrade : public QObject {
    Q_OBJECT

  public:
    // Button tags.
    enum ButtonTag { kDownload = 1, kCancel = 2, kAbort = 3 };

    using Options = telvaro::maintenance::NUpgradeDownloader::Options;

    // Makes the object, shows the check window and starts the check; null (nothing shown) when
    // the windows do not load.
    static NUpgrade* CheckForUpgradeWithProgress(const Options& options = {});

    ~NUpgrade() override;

    // The action of the details window's Download button: the folder panel.
    void Download();
    // The folder panel ended with `folder` chosen: starts the download there, or says why not.
    bool LocalChoosen(const QString& folder);
    // The details window's Cancel (or its closing), the check window's Cancel.
    void Cancel();
    // The download window's Stop (or its closing).
    void Abort();
    // Brings the window in front to the front (a second check asked for while this one runs).
    void Raise();

    telvaro::maintenance::NUpgradeDownloader& Downloader() { return *downloader_; }
    QWidget* CheckWindow() const { return iCheckWindow; }
    QWidget* DetailsWindow() const { return iWindow; }
    QWidget* DownloadWindow() const { return iDownWindow; }
    QFileDialog* FolderPanel() const { return panel_; }
    QLabel* MyVer() const { return iMyVer; }
    QLabel* NewVer() const { return iNewVer; }
    QPlainTextEdit* Notes() const { return iNew; }
    QProgressBar* DownloadProgress() const { return iProgress; }
    // The window currently in front (check, details or download).
    QWidget* FrontWindow() const;

  signals:
    // A message panel was shown on the window in front (plain text, as shown).
    void messageShown(const QString& message);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    explicit NUpgrade(const Options& options);
    bool LoadWindows();
    void ShowDetails();
    void ShowMessage(const QString& message, int icon, std::function<void()> then);
    void StateChanged(telvaro::maintenance::NUpgradeDownloader::State state);
    void Finish();

    std::unique_ptr<telvaro::maintenance::NUpgradeDownloader> downloader_;
    QPointer<QWidget> iCheckWindow;
    QPointer<QWidget> iWindow;
    QPointer<QWidget> iDownWindow;
    QPointer<QLabel> iMyVer;
    QPointer<QLabel> iNewVer;
    QPointer<QPlainTextEdit> iNew;
    QPointer<QProgressBar> iProgress;
    QPointer<QProgressBar> iCheckProgress;
    QPointer<QLabel> iDownText;
    QPointer<QFileDialog> panel_;
    bool ending_ = false;
};

// The folder panel: a folder where the package may go; one already holding it is refused with a
// message and the panel stays.
class NUpgradeFolderPanel : public QFileDialog {
    Q_OBJECT
  public:
    NUpgradeFolderPanel(QWidget* window, std::function<QString(const QString&)> refusal);
    // The folder the panel would take now.
    QString ChosenFolder() const;

  signals:
    void refused(const QString& message);

  public slots:
    void accept() override;

  private:
    std::function<QString(const QString&)> refusal_;
};
