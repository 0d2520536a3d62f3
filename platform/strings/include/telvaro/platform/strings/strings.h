// The program's texts: a key -> text table read from Contents/Resources/strings/en.strings.
//
// The file holds one "Key = Text" a line (the text starts after the blank that follows "="; a
// line's outer blanks are dropped); blank lines and lines starting with "#" are skipped, and in a
// text "\n" is a line break and "\\" a backslash. Placeholders are Qt's %1 %2, filled by the
// caller with QString::arg; a table text is never used as a printf format.
#pragma once

#include <QHash>
#include <QString>

#include <filesystem>

namespace telvaro::strings {

class StringTable {
  public:
    StringTable() = default;
    // Reads `file`; false (and `error` set, the table left empty) when it cannot be read. A line
    // without a key and "=" is skipped and named in `error` but does not fail the load.
    bool Load(const std::filesystem::path& file, QString* error = nullptr);
    // Parses the text of a table file.
    void Parse(const QString& text, QString* error = nullptr);

    // The text of `key`; an empty text when the table has none.
    QString Text(const QString& key) const { return texts_.value(key); }
    bool Contains(const QString& key) const { return texts_.contains(key); }
    int Size() const { return static_cast<int>(texts_.size()); }

  private:
    QHash<QString, QString> texts_;
};

// The program's table from the data root, loaded on first use (main thread).
const StringTable& Table();
// Replaces the program's table (tests, or a reload after the data root changed).
void SetTable(StringTable table);

// Table().Text(key); a missing key is logged once and gives an empty text.
QString Localized(const QString& key);

}  // namespace telvaro::strings
