// The update server's version file "currver.tl": "<version>:<package file name>[:<SHA-256 hex>]",
// read from its first 1023 bytes. Readers that know only the first two fields still work.
#pragma once

#include <QByteArray>
#include <QString>

namespace telvaro::maintenance {

struct VersionFile {
    QString version;    // at most 11 characters
    QString fileName;   // trailing white space removed; safe as a name inside a folder
    QByteArray sha256;  // 32 bytes; empty when the file gives none (or none usable)
};

enum class VersionFileStatus {
    Ok,           // version, name and hash
    NoHash,       // version and name; the package cannot be verified
    NoFileName,   // no colon or nothing after it: counts as "not newer"
    BadFileName,  // a name that could reach outside the chosen folder, or too long
};

inline constexpr int kVersionFileReadBytes = 1023;

VersionFileStatus ParseVersionFile(const QByteArray& bytes, VersionFile* out);

// Letters, digits and "._+-", not starting with ".", at most 255 bytes.
bool IsSafePackageName(const QString& name);

// The leading decimal number of a version text, read the same in every locale ("2.1" is 2.1,
// "0.1.0" is 0.1, no digits is 0).
double VersionNumber(const QString& version);
bool IsNewerVersion(const QString& server, const QString& own);

}  // namespace telvaro::maintenance
