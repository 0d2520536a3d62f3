/*
 * Parses the server's version file, a line of the form version:file-name:sha256-hex, and compares
 * version strings as decimal numbers. The file name is checked before use so that it cannot name a
 * path or a hidden file.
 */
#include "telvaro/maintenance/upgrade/version_file.h"

#include <charconv>

namespace telvaro::maintenance {

namespace {

constexpr int kVersionChars = 11;
constexpr int kNameBytes = 255;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

QByteArray TrimEnd(QByteArray text) {
    while (!text.isEmpty() && IsBlank(text.back())) text.chop(1);
    return text;
}

bool IsHex(const QByteArray& text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

}  // namespace

bool IsSafePackageName(const QString& name) {
    // A leading dot is refused, which also rules out "." and ".."; the character set below has no
    // slash or backslash.
    if (name.isEmpty() || name.size() > kNameBytes || name.startsWith(u'.')) return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '+' || u == '-';
        if (!ok) return false;
    }
    return true;
}

VersionFileStatus ParseVersionFile(const QByteArray& bytes, VersionFile* out) {
    *out = {};
    QByteArray text = bytes.left(kVersionFileReadBytes);
    // The file is read as a C string.
    if (const qsizetype nul = text.indexOf('\0'); nul >= 0) text.truncate(nul);

    const qsizetype colon = text.indexOf(':');
    // Without a colon, nothing after the version can be read.
    if (colon < 0) return VersionFileStatus::NoFileName;
    // Keeps at most 11 characters of the version.
    out->version = QString::fromLatin1(text.left(colon).left(kVersionChars));

    const QByteArray rest = text.mid(colon + 1);
    const qsizetype second = rest.indexOf(':');
    // Trailing blanks are cut; leading ones remain and make the name fail the safety check.
    const QByteArray name = TrimEnd(second < 0 ? rest : rest.left(second));
    if (name.isEmpty()) return VersionFileStatus::NoFileName;
    out->fileName = QString::fromLatin1(name);
    // A rejected name is cleared so that callers cannot pick it up along with the error status.
    if (!IsSafePackageName(out->fileName)) {
        out->fileName.clear();
        return VersionFileStatus::BadFileName;
    }

    // Version and name are set even when the hash is missing or bad.
    if (second < 0) return VersionFileStatus::NoHash;
    // The hash ends at the next colon or the end of the line.
    QByteArray hash = rest.mid(second + 1);
    for (char end : {':', '\r', '\n'})
        if (const qsizetype at = hash.indexOf(end); at >= 0) hash.truncate(at);
    hash = hash.trimmed();
    // Exactly 64 hex digits are required, which give the 32-byte digest; for example,
    // "2.15:pkg.tar:" followed by 64 hex digits parses as Ok.
    if (hash.size() != 64 || !IsHex(hash)) return VersionFileStatus::NoHash;
    out->sha256 = QByteArray::fromHex(hash);
    return VersionFileStatus::Ok;
}

double VersionNumber(const QString& version) {
    const QByteArray text = version.toLatin1();
    qsizetype i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    const qsizetype start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Only one dot is taken, so "2.15.3" reads as 2.15.
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    }
    double value = 0;
    // from_chars ignores the locale, unlike atof.
    const auto [end, ec] = std::from_chars(text.constData() + start, text.constData() + i, value);
    (void)end;
    // Text with no leading digits, such as "beta", gives 0.
    return ec == std::errc() ? value : 0;
}

bool IsNewerVersion(const QString& server, const QString& own) {
    // Versions are compared as decimals, so "2.9" counts as newer than "2.15".
    return VersionNumber(server) > VersionNumber(own);
}

}  // namespace telvaro::maintenance
