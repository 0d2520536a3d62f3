// One check for a new version, from the version file to the package handed to the desktop.
//
// The object is the one owner of everything a check uses (its network reply, the partial package,
// the texts it read) and has one end: End(), which stops what runs, deletes a partial package and
// emits `ended` once. Its windows drive it:
//
//   CheckForUpgradeWithProgress()  Checking: the version file and its signature are fetched
//     -> `upToDate` (UpToDate) or `failed` (Failed) -- the window shows the message, then End()
//     -> LoadingNotes: the release notes in the user's language
//     -> `versionsKnown`, `notesReady` (empty when the notes could not be had), Details
//   FolderRefusal() / DownloadYRDKAt(folder)   Downloading, `progress` as bytes arrive
//     -> verified and renamed: handed off (opened and shown), `downloaded` (Downloaded)
//     -> else `failed` (Failed), no file left
//   Cancel() (details window closed) and Abort() (download window) end at once.
//
// Downloads use the program's shared network access manager, verify certificates and follow
// redirects only when they do not leave https. Main thread only.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

#include "telvaro/maintenance/upgrade/version_file.h"

class QNetworkReply;

namespace telvaro::settings {
class UserDefaults;
}

namespace telvaro::maintenance {

class NUpgradeHandOff;

class NUpgradeDownloader : public QObject {
    Q_OBJECT

  public:
    enum class State {
        Idle,          // made, not started
        Checking,      // step 1: version file and signature
        LoadingNotes,  // step 2: release notes
        Details,       // waiting for a folder (DownloadYRDKAt) or Cancel
        Downloading,   // step 3: the package
        Downloaded,    // verified, renamed and handed off; waiting for End
        UpToDate,      // no newer version; waiting for End
        Failed,        // `failed` said why; waiting for End
        Ended,
    };
    Q_ENUM(State)

    struct Options {
        // Where "CFUdate" is kept; null: UserDefaults::Standard().
        settings::UserDefaults* defaults = nullptr;
        // Opens and reveals the package; null: NUpgradeHandOff::Desktop().
        NUpgradeHandOff* handOff = nullptr;
        // The release notes' file stem; empty: the localized "Language" value.
        QString language;
    };

    // Limits on what the server may send.
    static constexpr qint64 kMaxVersionFileBytes = 64 * 1024;
    static constexpr qint64 kMaxSignatureBytes = 1024;
    static constexpr qint64 kMaxNotesBytes = 1 << 20;
    static constexpr int kTimeoutMs = 60000;

    explicit NUpgradeDownloader(QObject* parent = nullptr);
    NUpgradeDownloader(const Options& options, QObject* parent = nullptr);
    // As End(), without signals.
    ~NUpgradeDownloader() override;
    NUpgradeDownloader(const NUpgradeDownloader&) = delete;
    NUpgradeDownloader& operator=(const NUpgradeDownloader&) = delete;

    // Starts the check; false when it was started before. Every outcome, a build that cannot
    // check included, comes later as a signal.
    bool CheckForUpgradeWithProgress();

    // Why `folder` cannot take the package (not a writable folder, or it already holds a file of
    // the package's name); empty when it can.
    QString FolderRefusal(const QString& folder) const;
    // Starts the package download into `folder` (only in Details). False, with `why` set and the
    // state unchanged, when the folder is refused or the file cannot be made there.
    bool DownloadYRDKAt(const QString& folder, QString* why = nullptr);

    // The details window closed without a download, or the download window's Abort: ends the
    // check; a partial package is deleted and nothing is opened.
    void Cancel() { End(); }
    void Abort() { End(); }
    // Stops whatever runs, deletes a partial package and emits `ended` (once; no stateChanged).
    // A downloaded package stays. Nothing may be done with the object after `ended` but deleting
    // it (deleteLater when inside one of its signals).
    void End();

    State state() const { return state_; }
    QString OwnVersion() const { return ownVersion_; }
    QString ServerVersion() const { return info_.version; }
    QString PackageName() const { return info_.fileName; }
    QString Notes() const { return notes_; }
    // Where the package is (after `downloaded`) or will be (while downloading).
    QString PackagePath() const { return packagePath_; }
    // The time of the last verified version file, from "CFUdate"; invalid when none.
    QDateTime LastCheck() const;

  signals:
    void stateChanged(telvaro::maintenance::NUpgradeDownloader::State state);
    void versionsKnown(const QString& own, const QString& server);
    // Plain text of the release notes; empty when they could not be downloaded.
    void notesReady(const QString& text);
    // Package bytes so far and the expected total (-1 when the server gives none).
    void progress(qint64 received, qint64 total);
    // The "NoNewVersion" message, with the program's name.
    void upToDate(const QString& message);
    // A short message for the user (plain text).
    void failed(const QString& message);
    void downloaded(const QString& path);
    void ended();

  private:
    enum class Fetch { None, VersionFile, Signature, Notes, Package };

    // Sets the state and emits `announce` then `stateChanged`; stops when a slot ended the check.
    void SetState(State state, const std::function<void()>& announce = {});
    void Fail(const QString& message);
    void FailLater(const QString& message);
    bool StartDownload(Fetch fetch, const QUrl& url);
    void DownloadUpdateInfo();
    void DownloadUpdateNews();
    void ReadyRead();
    void DownloadFinished();
    void AnalizeDownloadedFiles(bool ok, const QString& why);
    void VersionChecked();
    void ShowDetails(const QString& notes);
    void PackageFinished(bool ok, QString why);
    void DropReply();
    void DropPartial();
    settings::UserDefaults& Defaults() const;

    Options options_;
    State state_ = State::Idle;
    Fetch fetch_ = Fetch::None;
    QPointer<QNetworkReply> reply_;
    QString readError_;  // why ReadyRead stopped the current download
    QUrl url_;           // what the current download asked for (never rewritten)
    QByteArray data_;
    qint64 received_ = 0;
    qint64 limit_ = 0;

    QString ownVersion_;
    QByteArray versionBytes_;
    VersionFile info_;
    VersionFileStatus infoStatus_ = VersionFileStatus::NoFileName;
    QString notes_;

    QFile part_;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    QString packagePath_;
    bool endSignalled_ = false;
};

}  // namespace telvaro::maintenance
