// Stateless helpers shared by every subsystem: the data root, the local address, typed reads from
// a settings dictionary, temporary files and the version text.
#pragma once

#include <netinet/in.h>

#include <QString>
#include <QVariantMap>

#include <filesystem>
#include <string>
#include <string_view>

class NAppHelp {
  public:
    // The read-only data root (the bundle mirror holding "Contents/..."); null when none exists.
    static QString GetMySystemPath();

    // The IPv4 address of the interface that holds the default route. False, with `address`
    // untouched, when there is no default route or that interface has no IPv4 address.
    static bool GetMyIPAddress(in_addr* address);

    // The value of `key` when it is a string, else `def`. The dictionary is never changed.
    static QString GetStringFromPrefsOrSetDef(const QVariantMap& prefs, const QString& key,
                                              const QString& def);
    // The value of `key` when it is a number that fits an int (a fraction is cut off), else `def`.
    static int GetIntFromPrefsOrSetDef(const QVariantMap& prefs, const QString& key, int def);
    // The value of `key` when it is a boolean or a number (non-zero is true), else `def`.
    static bool GetBoolFromPrefsOrSetDef(const QVariantMap& prefs, const QString& key, bool def);

    static bool IsFolder(const std::filesystem::path& path);
    // The file's inode number; 0 when it cannot be read.
    static unsigned long GetItemID(const std::filesystem::path& path);

    // Creates a new empty private file named "TL_TEMP..." in the user's "Telvaro" data folder (or
    // the system's temporary folder when that cannot be made) and gives its path.
    static bool MakeTempFileRef(std::filesystem::path* file);

    // The first six characters of the program's version.
    static QString GetJustVersion();

    // The progress display and the control texts from the string table need widgets: they are
    // in the UI kit (telvaro/ui/common/kit.h).
};

namespace telvaro::prefs {

// At most the first six characters of `version`.
QString JustVersion(const QString& version);

}  // namespace telvaro::prefs
