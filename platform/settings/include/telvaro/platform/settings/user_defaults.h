// The application's user defaults: one JSON file (normally $XDG_CONFIG_HOME/Dravik/Telvaro.json)
// holding top-level dictionaries such as "Prefs", "Calls" and "CFUdate".
//
// Values keep their types across a restart: strings, booleans, whole numbers (qlonglong), other
// numbers (double), lists, maps and date-times. The file is private (0600) and replaced atomically.
// A file that does not parse is moved aside to <name>.bad and logged; the store then starts empty.
// Main thread only.
#pragma once

#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <filesystem>

namespace telvaro::settings {

class UserDefaults {
  public:
    explicit UserDefaults(std::filesystem::path file);

    // The process's store in the preferences folder; loaded on first use.
    static UserDefaults& Standard();

    // The value of a top-level key; an invalid QVariant when absent.
    QVariant Value(const QString& key);
    // Sets (or, with an invalid QVariant, removes) a top-level key in memory.
    void SetValue(const QString& key, const QVariant& value);
    // Writes every key to the file. False (and logged) when it cannot.
    bool Synchronize();

    const std::filesystem::path& file() const { return file_; }

  private:
    void Load();

    std::filesystem::path file_;
    QVariantMap values_;
    bool loaded_ = false;
    // The file exists but could not be read: writing would destroy what it holds.
    bool unreadable_ = false;
};

// Conversions between the stored JSON and the values handed to callers; exposed for tests.
QVariant FromJson(const QJsonValue& value);
QJsonValue ToJson(const QVariant& value);

}  // namespace telvaro::settings
