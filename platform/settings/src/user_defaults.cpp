/*
 * Keeps the application's settings as a QVariantMap in memory and mirrors it to one JSON file.
 * Value and SetValue each call Load first, which reads the file at most once per store;
 * Synchronize then writes the whole map back through QSaveFile after making its temporary file
 * owner-only. FromJson and ToJson keep types across the round trip, storing a date-time as a
 * one-key "$date" object with UTC ISO text. The unreadable_ flag is set when the file exists but
 * cannot be opened, or fails to parse and cannot be moved aside, and it stops Synchronize from
 * overwriting it.
 */
#include "telvaro/platform/settings/user_defaults.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "telvaro/platform/log.h"
#include "telvaro/platform/paths.h"

namespace telvaro::settings {

namespace fs = std::filesystem;

namespace {

// JSON has no date type: a date-time is stored as an object holding only this key.
const QString kDateKey = QStringLiteral("$date");

// Gives QFile and QSaveFile the path's narrow string form.
QString Native(const fs::path& p) {
    return QString::fromStdString(p.string());
}

}  // namespace

// Recursively turns parsed JSON into QVariants; Null and Undefined fall through to an invalid
// QVariant, so a top-level null reads back exactly like an absent key.
QVariant FromJson(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            return value.toBool();
        case QJsonValue::Double:
            // Qt keeps whole numbers as qlonglong and the rest as double.
            return value.toVariant();
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Array: {
            QVariantList list;
            for (const QJsonValue& v : value.toArray()) list.append(FromJson(v));
            return list;
        }
        case QJsonValue::Object: {
            QJsonObject o = value.toObject();
            // Only an object with exactly the one "$date" key holding a string can be a date, and
            // only if it parses; {"$date":"x"} or an object with a second key is kept as an
            // ordinary map.
            if (o.size() == 1 && o.contains(kDateKey) && o.value(kDateKey).isString()) {
                QDateTime d =
                    QDateTime::fromString(o.value(kDateKey).toString(), Qt::ISODateWithMs);
                if (d.isValid()) return d;
            }
            QVariantMap map;
            for (auto it = o.begin(); it != o.end(); ++it)
                map.insert(it.key(), FromJson(it.value()));
            return map;
        }
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            break;
    }
    return {};
}

// Inverse of FromJson: integer types go in as qlonglong, lists and maps recurse, and any other
// valid type is stored as its toString text, so it reads back as a QString rather than its own
// type.
QJsonValue ToJson(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::ULong:
            return QJsonValue(value.toLongLong());
        case QMetaType::ULongLong: {
            qulonglong u = value.toULongLong();
            // Above qint64's maximum the value cannot be a JSON integer, so it becomes a double;
            // 2^64-1, for example, is stored as about 1.8e19 and loses its low digits.
            if (u <= static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
                return QJsonValue(static_cast<qint64>(u));
            return QJsonValue(static_cast<double>(u));
        }
        case QMetaType::Double:
        case QMetaType::Float:
            return value.toDouble();
        case QMetaType::QString:
            return value.toString();
        case QMetaType::QStringList:
        // toList also converts a QStringList, which is stored as an array of strings and reads
        // back as a QVariantList.
        case QMetaType::QVariantList: {
            QJsonArray a;
            for (const QVariant& v : value.toList()) a.append(ToJson(v));
            return a;
        }
        case QMetaType::QVariantMap:
        // A QVariantHash goes through toMap, so it reads back as a QVariantMap.
        case QMetaType::QVariantHash: {
            QJsonObject o;
            const QVariantMap map = value.toMap();
            for (auto it = map.begin(); it != map.end(); ++it)
                o.insert(it.key(), ToJson(it.value()));
            return o;
        }
        case QMetaType::QDateTime: {
            QJsonObject o;
            // Converted to UTC first, so every stored date has the same offset and reads back as a
            // UTC QDateTime.
            o.insert(kDateKey, value.toDateTime().toUTC().toString(Qt::ISODateWithMs));
            return o;
        }
        default:
            break;
    }
    // An invalid QVariant becomes JSON null, which FromJson turns back into an invalid QVariant.
    if (!value.isValid()) return QJsonValue(QJsonValue::Null);
    return value.toString();
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {}

UserDefaults& UserDefaults::Standard() {
    // Built once, on the first call. With no preferences folder the path is empty, so settings
    // live only in memory: Load warns and Synchronize returns false.
    static UserDefaults store([] {
        auto dir = paths::PrefsDir();
        return dir ? *dir / "Telvaro.json" : fs::path();
    }());
    return store;
}

void UserDefaults::Load() {
    if (loaded_) return;
    // Set before any work, so a failed load is never retried and the map stays as SetValue leaves
    // it for the rest of the process.
    loaded_ = true;
    if (file_.empty()) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Prefs,
                             "Preferences: no preferences folder; settings will not be kept");
        return;
    }
    QFile f(Native(file_));
    // A missing file is an ordinary first run: the map stays empty, and Synchronize may create the
    // file.
    if (!f.exists()) return;
    if (!f.open(QIODevice::ReadOnly)) {
        // The file is left untouched, and every later Synchronize refuses to write.
        unreadable_ = true;
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Prefs,
                             "Preferences: cannot read %s: %s; it is left as it is",
                             qPrintable(f.fileName()), qPrintable(f.errorString()));
        return;
    }
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    f.close();
    // Only a document that parses without error and whose top level is an object is accepted; a
    // valid array or scalar counts as bad too.
    if (error.error == QJsonParseError::NoError && doc.isObject()) {
        values_ = FromJson(doc.object()).toMap();
        return;
    }
    QString why = error.error != QJsonParseError::NoError ? error.errorString()
                                                          : QStringLiteral("not a JSON object");
    fs::path bad = file_;
    bad += ".bad";
    std::error_code ec;
    fs::rename(file_, bad, ec);
    if (ec) {
        // Keep the unparsable file rather than overwrite it.
        unreadable_ = true;
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Prefs,
                             "Preferences: %s does not parse (%s) and cannot be moved aside: %s",
                             qPrintable(f.fileName()), qPrintable(why), ec.message().c_str());
        return;
    }
    telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Prefs,
                         "Preferences: %s does not parse (%s); moved to %s, starting from defaults",
                         qPrintable(f.fileName()), qPrintable(why), bad.c_str());
}

QVariant UserDefaults::Value(const QString& key) {
    Load();
    return values_.value(key);
}

void UserDefaults::SetValue(const QString& key, const QVariant& value) {
    Load();
    // Removing on an invalid QVariant matches Value returning invalid for absent keys; nothing
    // reaches disk until Synchronize.
    if (value.isValid()) {
        values_.insert(key, value);
    } else {
        values_.remove(key);
    }
}

bool UserDefaults::Synchronize() {
    Load();
    // Load has already warned about the missing folder, so this returns without logging again.
    if (file_.empty()) return false;
    if (unreadable_) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Prefs,
                             "Preferences: not saved, %s could not be read", file_.c_str());
        return false;
    }
    // Creates the folder owner-only when missing; if that fails, the open below fails and is
    // logged.
    paths::EnsurePrivateDir(file_.parent_path());
    QSaveFile f(Native(file_));
    if (!f.open(QIODevice::WriteOnly)) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Prefs,
                             "Preferences: cannot write %s: %s", file_.c_str(),
                             qPrintable(f.errorString()));
        return false;
    }
    // QSaveFile gives its temporary file the umask's mode, and the rename carries that over.
    if (::fchmod(f.handle(), S_IRUSR | S_IWUSR) != 0) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Prefs,
                             "Preferences: cannot make %s private: %s", file_.c_str(),
                             std::strerror(errno));
        // Discards the temporary file so the existing file stays as it was.
        f.cancelWriting();
        return false;
    }
    f.write(QJsonDocument(ToJson(values_).toObject()).toJson(QJsonDocument::Indented));
    // The temporary replaces the file only at commit, so any failure leaves the earlier file
    // whole.
    if (!f.commit()) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Prefs,
                             "Preferences: cannot write %s: %s", file_.c_str(),
                             qPrintable(f.errorString()));
        return false;
    }
    return true;
}

}  // namespace telvaro::settings
