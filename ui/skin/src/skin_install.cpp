/*
 * Copies a skin folder into the skins directory, replacing any installed skin of the same name in
 * one rename. InstallSkin checks the source with CheckSkin, copies it with CopyTree into a hidden
 * temporary folder beside the target, checks the copy again and then swaps or renames it into
 * place. CopyTree and CopyFile share one CopyState, so the file and byte limits cover the whole
 * tree. It returns kInstalled on success and otherwise kNoSkinsFolder, kNoSource or kCopyFailed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "skin_log.h"
#include "telvaro/platform/paths.h"
#include "telvaro/ui/skin/skin_files.h"

namespace telvaro::ui::skin {

namespace {

// A skin is a few hundred small pictures; anything far beyond is not one.
constexpr int kMaxFiles = 2000;
constexpr qint64 kMaxTotalBytes = 256LL * 1024 * 1024;
constexpr int kMaxDepth = 4;

bool IsInside(const fs::path& folder, const fs::path& item) {
    auto f = folder.begin(), i = item.begin();
    for (; f != folder.end(); ++f, ++i)
        if (i == item.end() || *f != *i) return false;
    return i != item.end();
}

struct CopyState {
    fs::path root;  // canonical source folder
    int files = 0;
    qint64 bytes = 0;
};

bool CopyFile(const fs::path& from, const fs::path& to, CopyState& state) {
    int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    // The file is counted and its size added before any byte is written, so the copy fails at the
    // file that crosses either limit. Short-circuiting leaves the counts untouched for a
    // non-regular file.
    bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && ++state.files <= kMaxFiles &&
              (state.bytes += st.st_size) <= kMaxTotalBytes;
    // O_EXCL makes an existing destination an error rather than an overwrite.
    int out = ok ? ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) : -1;
    ok = out >= 0;
    char buf[65536];
    while (ok) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            done += w;
        }
    }
    // Closing the output is checked too, since a write error may only be reported then.
    if (out >= 0 && ::close(out) != 0) ok = false;
    ::close(in);
    return ok;
}

bool CopyTree(const fs::path& from, const fs::path& to, int depth, CopyState& state) {
    // The source root is depth 0, so folders nested up to four levels below it are copied, and a
    // fifth level fails the whole copy.
    if (depth > kMaxDepth) return false;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path src = it->path();
        const fs::path dst = to / src.filename();
        fs::file_status st = it->symlink_status(ec);
        if (ec) return false;
        if (fs::is_symlink(st)) {
            // A link is copied as the file it names, and only when that file lies in the skin.
            fs::path target = fs::canonical(src, ec);
            if (ec || !IsInside(state.root, target) || !fs::is_regular_file(target, ec)) {
                SKIN_LOG_INFO("install: not copying link %s", src.c_str());
                ec.clear();
                continue;
            }
            if (!CopyFile(target, dst, state)) return false;
        } else if (fs::is_directory(st)) {
            // create_directory returns false when dst already exists, which also fails the copy.
            if (!fs::create_directory(dst, ec) || !CopyTree(src, dst, depth + 1, state))
                return false;
        } else if (fs::is_regular_file(st)) {
            if (!CopyFile(src, dst, state)) return false;
        } else {
            SKIN_LOG_INFO("install: not copying special file %s", src.c_str());
        }
    }
    return !ec;
}

}  // namespace

int InstallSkin(const fs::path& source, const fs::path& skinsDir) {
    if (!paths::EnsurePrivateDir(skinsDir)) return kNoSkinsFolder;
    std::error_code ec;
    fs::path src = fs::canonical(source, ec);
    if (ec || !fs::is_directory(src, ec)) return kNoSource;
    QString name = QString::fromStdString(src.filename().string());
    if (!IsValidSkinName(name)) return kCopyFailed;
    fs::path skins = fs::canonical(skinsDir, ec);
    if (ec) return kNoSkinsFolder;
    fs::path dest = skins / src.filename();
    if (src == dest) return kInstalled;  // already where it would go
    // Refuses a source that contains the skins folder, whose copy would land inside itself, and a
    // destination that contains the source.
    if (IsInside(src, skins) || IsInside(dest, src)) return kCopyFailed;
    if (std::optional<QString> problem = CheckSkin(src)) {
        SKIN_LOG_WARNING("install %s: %s", src.c_str(), qUtf8Printable(*problem));
        return kCopyFailed;
    }

    std::string tmpl = (skins / ("." + src.filename().string() + ".XXXXXX")).string();
    // The template sits in the skins folder itself, so the final rename stays on one file system.
    // The leading dot makes it an invalid skin name.
    if (!::mkdtemp(tmpl.data())) return kCopyFailed;
    fs::path tmp = tmpl;
    ::chmod(tmp.c_str(), 0755);
    CopyState state{src};
    bool ok = CopyTree(src, tmp, 0, state);
    if (ok) {
        // The copy is checked again because the source may have changed between the first check
        // and the copy.
        if (std::optional<QString> problem = CheckSkin(tmp)) {
            SKIN_LOG_WARNING("install %s: the copy is incomplete: %s", src.c_str(),
                             qUtf8Printable(*problem));
            ok = false;
        }
    }
    if (ok) {
        // The complete copy replaces the installed skin in one step; the old one goes after.
        struct stat st {};
        if (::lstat(dest.c_str(), &st) == 0)
            ok = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0;
        else
            ok = ::rename(tmp.c_str(), dest.c_str()) == 0;
        if (!ok) SKIN_LOG_WARNING("install %s: %s", dest.c_str(), std::strerror(errno));
    }
    // Runs on every path. It removes a failed copy or the swapped-out old skin, and finds nothing
    // after a plain rename.
    fs::remove_all(tmp, ec);
    return ok ? kInstalled : kCopyFailed;
}

int InstallSkin(const fs::path& source) {
    std::optional<fs::path> dir = paths::UserSkinsDir();
    if (!dir) return kNoSkinsFolder;
    return InstallSkin(source, *dir);
}

}  // namespace telvaro::ui::skin
