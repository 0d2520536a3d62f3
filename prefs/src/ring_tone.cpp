/*
 * Checks that a file holds readable sound using libsndfile loaded at first use, makes a chosen
 * file the only tone in the user's ring-tone folder, and turns a stored tone name back into a
 * path. CopyRingTone runs its steps in order: source exists, folder exists, the file is not
 * already the tone, libsndfile can read it, then it copies through a hidden temporary file in the
 * same folder, renames that over the target and only then removes the folder's other files.
 * OwnRingTonePath searches the user's folder before the data root's Contents/RingTone.
 */
#include "telvaro/prefs/ring_tone.h"

#include <dlfcn.h>
#include <sndfile.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <filesystem>

#include "telvaro/platform/log.h"
#include "telvaro/platform/paths.h"

namespace telvaro::prefs {

namespace fs = std::filesystem;

namespace {

QString FromPath(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// libsndfile and the seven codec libraries it brings are mapped when a tone is first chosen,
// not by every start of the program.
struct SndFile {
    decltype(&sf_open) open = nullptr;
    decltype(&sf_close) close = nullptr;
    decltype(&sf_strerror) strerror = nullptr;
};

const SndFile* Library() {
    // The lambda runs once; a failed load is kept as nullptr, so later calls fail at once without
    // retrying dlopen. The handle is never closed, which keeps the function pointers valid.
    static const SndFile* const library = []() -> const SndFile* {
        void* handle = dlopen("libsndfile.so.1", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            log::Format(log::Level::Error, log::Category::Prefs, "libsndfile not loaded: %s",
                        why != nullptr ? why : "libsndfile.so.1");
            return nullptr;
        }
        // Static so the table outlives the lambda and the returned pointer stays valid.
        static SndFile s;
        s.open = reinterpret_cast<decltype(&sf_open)>(dlsym(handle, "sf_open"));
        s.close = reinterpret_cast<decltype(&sf_close)>(dlsym(handle, "sf_close"));
        s.strerror = reinterpret_cast<decltype(&sf_strerror)>(dlsym(handle, "sf_strerror"));
        // A library lacking any one of the three symbols counts as not loaded.
        return s.open && s.close && s.strerror ? &s : nullptr;
    }();
    return library;
}

}  // namespace

QString CheckSoundFile(const QString& path) {
    const SndFile* sf = Library();
    if (sf == nullptr) return QStringLiteral("sound files cannot be read: libsndfile is missing");
    SF_INFO info{};
    // QFile::encodeName turns the path into the local file-system bytes libsndfile expects.
    SNDFILE* file = sf->open(QFile::encodeName(path).constData(), SFM_READ, &info);
    // sf_strerror with a null handle gives the text of the last failed open.
    if (file == nullptr) return QString::fromUtf8(sf->strerror(nullptr));
    QString why;
    // A file libsndfile opens but that reports no frames, channels or sample rate is refused too;
    // the handle is still closed below.
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0)
        why = QStringLiteral("the file holds no sound");
    sf->close(file);
    return why;
}

RingCopyResult CopyRingTone(const QString& source) {
    const QFileInfo from(source);
    // A directory fails isFile as well and is reported as Missing.
    if (!from.isFile()) return {RingCopyStatus::Missing, {}, QStringLiteral("no such file")};
    const QString name = from.fileName();
    const auto dir = paths::UserRingToneDir();
    if (!dir) return {RingCopyStatus::Failed, {}, QStringLiteral("no ring-tone folder")};
    const QString folder = FromPath(*dir);
    const QString target = QDir(folder).filePath(name);

    // canonicalFilePath resolves links, so picking the file already in the folder, or a link to
    // it, is reported without a sound check or a copy.
    if (QFileInfo(target).exists() &&
        QFileInfo(target).canonicalFilePath() == from.canonicalFilePath())
        return {RingCopyStatus::AlreadyThere, name, {}};
    if (QString why = CheckSoundFile(source); !why.isEmpty())
        return {RingCopyStatus::NotPlayable, {}, why};

    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) return {RingCopyStatus::Failed, {}, in.errorString()};
    // The temporary file lies in the tone folder, so the rename below stays on one file system and
    // replaces the target in one step; any return before the rename lets QTemporaryFile delete it.
    QTemporaryFile out(QDir(folder).filePath(QStringLiteral(".ring-XXXXXX")));
    if (!out.open()) return {RingCopyStatus::Failed, {}, out.errorString()};
    while (!in.atEnd()) {
        // Copies in 65536-byte chunks; an empty read is an error only when the device reports one.
        const QByteArray chunk = in.read(1 << 16);
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
            return {RingCopyStatus::Failed, {}, in.errorString()};
        if (out.write(chunk) != chunk.size())
            return {RingCopyStatus::Failed, {}, out.errorString()};
    }
    if (!out.flush()) return {RingCopyStatus::Failed, {}, out.errorString()};
    std::error_code ec;
    fs::rename(QFile::encodeName(out.fileName()).toStdString(),
               QFile::encodeName(target).toStdString(), ec);
    if (ec) return {RingCopyStatus::Failed, {}, QString::fromStdString(ec.message())};
    // The file now lives under the tone's name, so the temporary object must not try to remove it
    // on destruction.
    out.setAutoRemove(false);

    // The folder holds the last chosen tone only.
    for (const QFileInfo& f :
         QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        // Hidden files are listed too, so files named like the temporary copies go with the old
        // tones; a file that cannot be removed is only logged and the result is still Copied.
        if (f.fileName() != name && !QFile::remove(f.filePath()))
            log::Format(log::Level::Warning, log::Category::Prefs,
                        "an old ring tone was not removed: %s", qUtf8Printable(f.filePath()));
    }
    return {RingCopyStatus::Copied, name, {}};
}

QString OwnRingTonePath(const QString& name) {
    // Names with a slash, "." and ".." are refused, so the name can only pick a file directly
    // inside a tone folder.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        return {};
    std::error_code ec;
    if (auto user = paths::UserRingToneDir()) {
        const fs::path p = *user / QFile::encodeName(name).toStdString();
        // A file in the user's folder takes precedence over one of the same name in the data root.
        if (fs::is_regular_file(p, ec)) return FromPath(p);
    }
    const fs::path p =
        paths::DataRoot() / "Contents" / "RingTone" / QFile::encodeName(name).toStdString();
    if (fs::is_regular_file(p, ec)) return FromPath(p);
    return {};
}

}  // namespace telvaro::prefs
