/*
 * Helpers the preferences code uses to read typed values out of a QVariantMap with a fallback
 * default, to test and identify files, to create a temporary file and to shorten the build's
 * version text. The int and bool readers share KindOf, which sorts a QVariant's type into five
 * kinds, so each reader handles every numeric storage type. ToInt range-checks before narrowing,
 * so a stored number that does not fit an int yields the caller's default rather than a wrapped
 * value.
 */
#include "telvaro/prefs/NAppHelp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include "telvaro/platform/netif.h"
#include "telvaro/platform/paths.h"

#ifndef TELVARO_VERSION
#define TELVARO_VERSION ""
#endif

namespace fs = std::filesystem;

namespace telvaro::prefs {

// Keeps the first six characters; a shorter text comes back whole, and "1.2.3-beta" gives
// "1.2.3-".
QString JustVersion(const QString& version) {
    return version.left(6);
}

}  // namespace telvaro::prefs

QString NAppHelp::GetMySystemPath() {
    const fs::path& root = telvaro::paths::DataRoot();
    if (root.empty()) return {};
    return QString::fromStdString(root.string());
}

bool NAppHelp::GetMyIPAddress(in_addr* address) {
    return telvaro::netif::DefaultRouteAddress(address);
}

QString NAppHelp::GetStringFromPrefsOrSetDef(const QVariantMap& prefs, const QString& key,
                                             const QString& def) {
    auto it = prefs.constFind(key);
    // Only a value stored as text counts: a number under `key` returns `def`, not its digits.
    if (it != prefs.constEnd() && it->typeId() == QMetaType::QString) return it->toString();
    return def;
}

namespace {

enum class Number { None, Bool, Whole, Unsigned, Fraction };

Number KindOf(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::Bool:
            return Number::Bool;
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
            return Number::Whole;
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
            return Number::Unsigned;
        case QMetaType::Double:
        case QMetaType::Float:
            return Number::Fraction;
        default:
            return Number::None;
    }
}

// A double outside the int range (or not finite) is not a usable int and is not converted.
bool ToInt(const QVariant& v, int* out) {
    switch (KindOf(v)) {
        case Number::Bool:
            *out = v.toBool() ? 1 : 0;
            return true;
        case Number::Whole: {
            qlonglong n = v.toLongLong();
            // A LongLong such as 3000000000 fails here, and the caller then falls back to its
            // default.
            if (n < INT_MIN || n > INT_MAX) return false;
            *out = static_cast<int>(n);
            return true;
        }
        case Number::Unsigned: {
            qulonglong n = v.toULongLong();
            if (n > INT_MAX) return false;
            *out = static_cast<int>(n);
            return true;
        }
        case Number::Fraction: {
            // Truncates toward zero before the range test, so 2.9 gives 2, -2.9 gives -2 and
            // 2147483647.5 still fits.
            double d = std::trunc(v.toDouble());
            if (!std::isfinite(d) || d < INT_MIN || d > INT_MAX) return false;
            *out = static_cast<int>(d);
            return true;
        }
        case Number::None:
            break;
    }
    return false;
}

}  // namespace

int NAppHelp::GetIntFromPrefsOrSetDef(const QVariantMap& prefs, const QString& key, int def) {
    int n = 0;
    auto it = prefs.constFind(key);
    return it != prefs.constEnd() && ToInt(*it, &n) ? n : def;
}

bool NAppHelp::GetBoolFromPrefsOrSetDef(const QVariantMap& prefs, const QString& key, bool def) {
    auto it = prefs.constFind(key);
    if (it == prefs.constEnd()) return def;
    switch (KindOf(*it)) {
        case Number::Bool:
            return it->toBool();
        case Number::Whole:
        case Number::Unsigned:
            // Read as unsigned, so any nonzero whole number, a negative one included, is true; a
            // text such as "YES" falls to None and gives `def`.
            return it->toULongLong() != 0;
        case Number::Fraction: {
            double d = it->toDouble();
            // NaN gives `def`; any other value, 0.5 included, is true unless it equals zero.
            return std::isnan(d) ? def : d != 0.0;
        }
        case Number::None:
            break;
    }
    return def;
}

bool NAppHelp::IsFolder(const fs::path& path) {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable path give false instead of throwing.
    return fs::is_directory(path, ec);
}

unsigned long NAppHelp::GetItemID(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link reports its target's inode; 0 stands for a path stat
    // cannot reach.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<unsigned long>(st.st_ino);
}

bool NAppHelp::MakeTempFileRef(fs::path* file) {
    if (!file) return false;
    std::vector<fs::path> folders;
    fs::path own = telvaro::paths::DataHome() / "Telvaro";
    // The program's own folder is tried only when EnsurePrivateDir succeeds; the system temp
    // folder follows as a second choice.
    if (telvaro::paths::EnsurePrivateDir(own)) folders.push_back(own);
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (!ec) folders.push_back(tmp);
    for (const fs::path& folder : folders) {
        std::string name = (folder / "TL_TEMPXXXXXX").string();
        // mkstemp creates the file and writes its random characters into `name` in place; the
        // descriptor is closed at once, leaving an empty file for the caller to open by path.
        int fd = ::mkstemp(name.data());
        if (fd < 0) continue;
        ::close(fd);
        *file = name;
        return true;
    }
    // When neither folder takes a file, *file is left as it was.
    return false;
}

QString NAppHelp::GetJustVersion() {
    return telvaro::prefs::JustVersion(QStringLiteral(TELVARO_VERSION));
}
