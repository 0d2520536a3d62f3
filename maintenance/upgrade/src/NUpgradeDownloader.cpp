/*
 * Runs one update check as a state machine. It fetches the version file, then its signature,
 * verifies it with Ed25519, parses and compares versions, loads the release notes, waits for a
 * folder, then streams the package into a ".part" file while hashing it, and finally verifies,
 * renames and hands it off. Only one reply runs at a time: StartDownload records what is fetched
 * in fetch_, ReadyRead collects or writes bytes under a per-fetch limit, DownloadFinished decides
 * success and the reason, and AnalizeDownloadedFiles routes by fetch_ to the next step. Any slot
 * called from a signal may end the check, so each step re-reads state_ after SetState.
 */
#include "telvaro/maintenance/upgrade/NUpgradeDownloader.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "telvaro/maintenance/upgrade/NUpgradeHandOff.h"
#include "telvaro/maintenance/upgrade/rtf_text.h"
#include "telvaro/maintenance/upgrade/update_source.h"
#include "telvaro/platform/log.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/NAppHelp.h"
#include "telvaro/prefs/web/NHttpConnector.h"

namespace telvaro::maintenance {

namespace {

// Passed to every request as its redirect limit.
constexpr int kMaxRedirects = 5;
const char kProgramName[] = "Telvaro";

QUrl Under(const QUrl& base, const QByteArray& relative) {
    return base.resolved(QUrl::fromEncoded(relative, QUrl::StrictMode));
}

QString Text(const char* key) {
    return strings::Localized(QString::fromLatin1(key));
}

// For example, "/x/pkg.deb" becomes "/x/pkg.deb.part"; the package name is only used after the
// rename.
QString PartPath(const QString& package) {
    return package + QStringLiteral(".part");
}

}  // namespace

NUpgradeDownloader::NUpgradeDownloader(QObject* parent) : NUpgradeDownloader(Options{}, parent) {}

// Language falls back from the option to the localized "Language" text and then to "English". The
// defaults store stays null here and is resolved on each Defaults() call.
NUpgradeDownloader::NUpgradeDownloader(const Options& options, QObject* parent)
    : QObject(parent), options_(options), ownVersion_(NAppHelp::GetJustVersion()) {
    if (!options_.handOff) options_.handOff = NUpgradeHandOff::Desktop();
    if (options_.language.isEmpty()) options_.language = Text("Language");
    if (options_.language.isEmpty()) options_.language = QStringLiteral("English");
}

// Aborts the reply and deletes a partial package but, unlike End(), neither changes state nor
// emits.
NUpgradeDownloader::~NUpgradeDownloader() {
    DropReply();
    DropPartial();
}

settings::UserDefaults& NUpgradeDownloader::Defaults() const {
    return options_.defaults ? *options_.defaults : settings::UserDefaults::Standard();
}

QDateTime NUpgradeDownloader::LastCheck() const {
    return Defaults().Value(QStringLiteral("CFUdate")).toDateTime();
}

// state_ is set before `announce` runs so that slots see the new state; if a slot calls End(),
// state_ becomes Ended and stateChanged is skipped. Callers compare state_ afterwards for the same
// reason.
void NUpgradeDownloader::SetState(State state, const std::function<void()>& announce) {
    state_ = state;
    if (announce) announce();
    // A slot may have ended the check (and scheduled the object's deletion).
    if (state_ != state) return;
    emit stateChanged(state);
}

// --- the steps ---

bool NUpgradeDownloader::CheckForUpgradeWithProgress() {
    if (state_ != State::Idle) return false;
    SetState(State::Checking);
    // A stateChanged slot ended the check; the call still counts as started.
    if (state_ != State::Checking) return true;
    // A missing base or key is reported through FailLater, so the caller has returned before
    // `failed` arrives.
    if (UpdateBase().isEmpty())
        FailLater(Text("UpdNoServer").arg(kProgramName));
    else if (UpdatePublicKey().isEmpty())
        FailLater(Text("UpdNoKey").arg(kProgramName));
    else
        DownloadUpdateInfo();
    return true;
}

void NUpgradeDownloader::DownloadUpdateInfo() {
    StartDownload(Fetch::VersionFile, Under(UpdateBase(), "update/currver.tl"));
}

// The language stem is percent-encoded into the path, e.g. "English" gives "update/English.rtf".
void NUpgradeDownloader::DownloadUpdateNews() {
    SetState(State::LoadingNotes);
    if (state_ != State::LoadingNotes) return;
    StartDownload(
        Fetch::Notes,
        Under(UpdateBase(), "update/" + QUrl::toPercentEncoding(options_.language) + ".rtf"));
}

// Checks in order: the state, that the folder exists as a directory, that it is writable, and
// whether a file is already there. isSymLink also catches a dangling link, for which exists() is
// false.
QString NUpgradeDownloader::FolderRefusal(const QString& folder) const {
    if (state_ != State::Details) return Text("UpdNoPending");
    const QFileInfo dir(folder);
    if (folder.isEmpty() || !dir.isDir()) return Text("UpdFolderNone");
    if (!dir.isWritable()) return Text("UpdFolderRO");
    const QFileInfo file(QDir(folder).filePath(info_.fileName));
    if (file.exists() || file.isSymLink()) return Text("UpdFolderHolds").arg(info_.fileName);
    return {};
}

bool NUpgradeDownloader::DownloadYRDKAt(const QString& folder, QString* why) {
    QString reason = FolderRefusal(folder);
    if (reason.isEmpty() && PackageBase().isEmpty()) reason = Text("UpdNoServer").arg(kProgramName);
    if (reason.isEmpty()) {
        const QString package = QDir(folder).absoluteFilePath(info_.fileName);
        // A part left by a check that never ended (the program was killed) would block the folder.
        const QFileInfo stale(PartPath(package));
        if (stale.exists() || stale.isSymLink()) QFile::remove(PartPath(package));
        part_.setFileName(PartPath(package));
        // NewOnly fails if the file appeared meanwhile; on failure the name is cleared so
        // DropPartial never deletes a file this object did not create.
        if (part_.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            packagePath_ = package;
        } else {
            reason = Text("UpdFileErr").arg(part_.fileName(), part_.errorString());
            part_.setFileName(QString());
        }
    }
    if (!reason.isEmpty()) {
        if (why) *why = reason;
        return false;
    }
    // The hash must cover only this download's bytes.
    hash_.reset();
    SetState(State::Downloading);
    // Returns true even when a slot ended the check from stateChanged.
    if (state_ == State::Downloading)
        StartDownload(Fetch::Package, Under(PackageBase(), info_.fileName.toLatin1()));
    return true;
}

// Idempotent: Ended is set before emitting, so DownloadFinished and SetState see it, and
// endSignalled_ keeps `ended` to a single emission.
void NUpgradeDownloader::End() {
    if (state_ == State::Ended) return;
    DropReply();
    DropPartial();
    state_ = State::Ended;
    if (endSignalled_) return;
    endSignalled_ = true;
    emit ended();
}

// The reply is dropped first so no further readyRead or finished reaches this object.
void NUpgradeDownloader::Fail(const QString& message) {
    DropReply();
    DropPartial();
    SetState(State::Failed, [&] { emit failed(message); });
}

void NUpgradeDownloader::FailLater(const QString& message) {
    // The zero-delay timer runs after the caller returns; with `this` as context it is not called
    // once the object is gone, and End() before it fires makes it do nothing.
    QTimer::singleShot(0, this, [this, message] {
        if (state_ == State::Checking) Fail(message);
    });
}

// --- downloads ---

bool NUpgradeDownloader::StartDownload(Fetch fetch, const QUrl& url) {
    fetch_ = fetch;
    url_ = url;
    data_.clear();
    received_ = 0;
    readError_.clear();
    // Limits of 64 KiB, 1 KiB and 1 MiB; the package has none here (-1) and is bounded by its
    // Content-Length in ReadyRead instead.
    switch (fetch) {
        case Fetch::VersionFile:
            limit_ = kMaxVersionFileBytes;
            break;
        case Fetch::Signature:
            limit_ = kMaxSignatureBytes;
            break;
        case Fetch::Notes:
            limit_ = kMaxNotesBytes;
            break;
        default:
            limit_ = -1;
    }
    QNetworkRequest request(url_);
    // Redirects are followed as the server sends them, but never from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Aborts the request when no data moves for 60 s.
    request.setTransferTimeout(kTimeoutMs);
    reply_ = NHttpConnector::Network()->get(request);
    connect(reply_, &QNetworkReply::readyRead, this, &NUpgradeDownloader::ReadyRead);
    connect(reply_, &QNetworkReply::finished, this, &NUpgradeDownloader::DownloadFinished);
    // Only the package reports progress; a total of zero or less is sent as -1.
    if (fetch == Fetch::Package)
        connect(reply_, &QNetworkReply::downloadProgress, this,
                [this](qint64 received, qint64 total) {
                    emit progress(received, total > 0 ? total : -1);
                });
    return true;
}

// Once readError_ is set, further data is ignored. Bytes under a non-2xx status are read, so they
// do not pile up, and then dropped. Limit example: signature chunks of 800 then 300 bytes reach
// 1100 > 1024, which gives UpdErrTooMuch and an abort.
void NUpgradeDownloader::ReadyRead() {
    if (!reply_ || !readError_.isEmpty()) return;
    const QByteArray chunk = reply_->readAll();
    // An error page, or a redirect that was not followed, is no part of what was asked for.
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299) return;
    if (chunk.isEmpty()) return;
    received_ += chunk.size();
    if (limit_ >= 0 && received_ > limit_) {
        readError_ = Text("UpdErrTooMuch");
    } else if (fetch_ == Fetch::Package) {
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        // Bytes past the announced Content-Length stop the download before they are written.
        if (length.isValid() && received_ > length.toLongLong())
            readError_ = Text("UpdErrOverLength");
        else if (part_.write(chunk) != chunk.size())
            readError_ = Text("UpdErrWrite").arg(part_.errorString());
        else
            hash_.addData(chunk);
    } else {
        data_ += chunk;
    }
    // finished comes at once, with readError_ set (unless this is the last read of finished).
    if (!readError_.isEmpty() && !reply_->isFinished()) reply_->abort();
}

// reply is copied because DropReply nulls reply_. Reasons are picked in this order: a read error
// (which wins over the cancel error its abort causes), a network error, a non-2xx status, a
// package length mismatch (e.g. 900 of 1000 gives UpdErrCut "900", "1000") and an empty body.
void NUpgradeDownloader::DownloadFinished() {
    QNetworkReply* reply = reply_;
    if (!reply || state_ == State::Ended) return;
    // Drains the last bytes, which may arrive without a readyRead of their own.
    if (readError_.isEmpty() && reply->error() == QNetworkReply::NoError) ReadyRead();
    QString why = readError_;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (why.isEmpty() && reply->error() != QNetworkReply::NoError)
        why = status >= 400 ? Text("UpdErrStatus").arg(status) : reply->errorString();
    if (why.isEmpty() && (status < 200 || status > 299)) why = Text("UpdErrStatus").arg(status);
    if (why.isEmpty() && fetch_ == Fetch::Package) {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && received_ != length.toLongLong())
            why = Text("UpdErrCut")
                      .arg(QString::number(received_), QString::number(length.toLongLong()));
    }
    if (why.isEmpty() && received_ == 0) why = Text("UpdErrEmpty");
    DropReply();
    AnalizeDownloadedFiles(why.isEmpty(), why);
}

// Failures are logged with the URL minus user info, then routed by fetch_. A failed notes download
// does not fail the check; it only leaves the notes empty.
void NUpgradeDownloader::AnalizeDownloadedFiles(bool ok, const QString& why) {
    if (!ok)
        log::Format(log::Level::Info, log::Category::Maintenance, "upgrade: %s: %s",
                    qUtf8Printable(url_.toString(QUrl::RemoveUserInfo)), qUtf8Printable(why));
    switch (fetch_) {
        case Fetch::VersionFile:
            if (!ok) {
                Fail(Text("UpdCheckErr").arg(why));
                return;
            }
            // Kept aside because the signature fetch reuses data_; the signature is checked over
            // exactly these bytes.
            versionBytes_ = data_;
            StartDownload(Fetch::Signature, Under(UpdateBase(), "update/currver.tl.sig"));
            return;
        case Fetch::Signature:
            if (!ok) {
                Fail(Text("UpdSigErr").arg(why));
            } else if (!VerifyEd25519(versionBytes_, data_, UpdatePublicKey())) {
                Fail(Text("UpdNotSigned").arg(kProgramName));
            } else {
                VersionChecked();
            }
            return;
        case Fetch::Notes:
            ShowDetails(ok ? RtfToText(data_) : QString());
            return;
        case Fetch::Package:
            PackageFinished(ok, why);
            return;
        case Fetch::None:
            return;
    }
}

// "CFUdate" is stored only after the signature is verified. A file with no name, or with a version
// that is not newer, counts as up to date. A newer version without a usable hash fails, because
// its package could not be verified.
void NUpgradeDownloader::VersionChecked() {
    auto& defaults = Defaults();
    defaults.SetValue(QStringLiteral("CFUdate"), QDateTime::currentDateTimeUtc());
    defaults.Synchronize();

    infoStatus_ = ParseVersionFile(versionBytes_, &info_);
    if (infoStatus_ == VersionFileStatus::BadFileName) {
        Fail(Text("UpdBadName"));
        return;
    }
    if (infoStatus_ == VersionFileStatus::NoFileName ||
        !IsNewerVersion(info_.version, ownVersion_)) {
        const QString message = Text("NoNewVersion").arg(kProgramName);
        SetState(State::UpToDate, [&] { emit upToDate(message); });
        return;
    }
    if (infoStatus_ != VersionFileStatus::Ok) {
        Fail(Text("UpdNoHash").arg(info_.version));
        return;
    }
    DownloadUpdateNews();
}

void NUpgradeDownloader::ShowDetails(const QString& notes) {
    notes_ = notes;
    // `notesReady` is skipped if a versionsKnown slot ended the check.
    SetState(State::Details, [&] {
        emit versionsKnown(ownVersion_, info_.version);
        if (state_ == State::Details) emit notesReady(notes_);
    });
}

// Flushes, compares the SHA-256 of the received bytes with the 32 bytes from the version file,
// then closes the part and renames it to the package name. Clearing the name after the rename
// keeps DropPartial and End from deleting the package. Any failure goes through Fail, which
// deletes the part.
void NUpgradeDownloader::PackageFinished(bool ok, QString why) {
    if (ok && !part_.flush()) {
        ok = false;
        why = Text("UpdErrWrite").arg(part_.errorString());
    }
    if (ok && hash_.result() != info_.sha256) {
        ok = false;
        why = QStringLiteral("its checksum does not match the one the update server gives");
    }
    if (ok) {
        part_.close();
        if (!QFile::rename(part_.fileName(), packagePath_)) {
            ok = false;
            why = QStringLiteral("it could not be renamed to %1").arg(packagePath_);
        } else {
            part_.setFileName(QString());
        }
    }
    if (!ok) {
        Fail(Text("MsgFileCreErr").arg(why));
        return;
    }
    // The hand-off runs before the Downloaded state is announced.
    options_.handOff->HandOff(packagePath_);
    SetState(State::Downloaded, [&] { emit downloaded(packagePath_); });
}

// Disconnecting before abort keeps the finished signal that abort emits from re-entering
// DownloadFinished; deleteLater allows this to run inside one of the reply's own signals.
void NUpgradeDownloader::DropReply() {
    if (!reply_) return;
    QNetworkReply* reply = reply_;
    reply_ = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}

// Does nothing when part_ names no file; clearing the name makes a second call a no-op.
void NUpgradeDownloader::DropPartial() {
    if (part_.fileName().isEmpty()) return;
    part_.close();
    if (!QFile::remove(part_.fileName()))
        log::Format(log::Level::Warning, log::Category::Maintenance,
                    "upgrade: %s could not be deleted", qUtf8Printable(part_.fileName()));
    part_.setFileName(QString());
}

}  // namespace telvaro::maintenance
