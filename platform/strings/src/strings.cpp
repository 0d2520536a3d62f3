/*
 * Parses and holds the key-to-text tables, with one process-wide table kept in a function-local
 * optional. Table() fills it from the data root on first use and SetTable replaces it. Localized
 * reads through Table() and logs each missing key only once per process, even across replacements.
 * Parse adds to the current texts; Load clears them first.
 */
#include "telvaro/platform/strings/strings.h"
#include "telvaro/platform/log.h"

#include <QFile>
#include <QSet>

#include <optional>

#include "telvaro/platform/paths.h"

namespace telvaro::strings {

namespace {

QString Unescape(QStringView text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A backslash that is the last character is kept as it is. Otherwise "\n" becomes a
        // newline and "\t" a tab, and any other escaped character stands for itself, so "\\" gives
        // one backslash.
        if (c != u'\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        const QChar next = text[++i];
        if (next == u'n')
            out += u'\n';
        else if (next == u't')
            out += u'\t';
        else
            out += next;
    }
    return out;
}

std::optional<StringTable>& Current() {
    static std::optional<StringTable> table;
    return table;
}

}  // namespace

bool StringTable::Load(const std::filesystem::path& file, QString* error) {
    // The texts are cleared before the open, so a failed Load leaves an empty table.
    texts_.clear();
    QFile f(QString::fromStdString(file.string()));
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = f.errorString();
        return false;
    }
    Parse(QString::fromUtf8(f.readAll()), error);
    return true;
}

void StringTable::Parse(const QString& text, QString* error) {
    int bad = 0;
    int number = 0;
    // trimmed() also drops the '\r' of a CRLF ending. Every line is counted, blank and comment
    // lines included, so the error names the file's real line.
    for (QStringView line : QStringView(text).split(u'\n')) {
        ++number;
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        const qsizetype eq = line.indexOf(u'=');
        // eq > 0 rejects both a line with no '=' (index -1) and a line that starts with '=' (index
        // 0).
        const QStringView key = eq > 0 ? line.left(eq).trimmed() : QStringView();
        if (key.isEmpty()) {
            // Only the first bad line is named in the error. Later bad lines are counted but not
            // reported.
            if (error && bad == 0)
                *error = QStringLiteral("line %1: no \"key = text\"").arg(number);
            ++bad;
            continue;
        }
        QStringView value = line.mid(eq + 1);
        // Only one blank after '=' is dropped, so "=   text" keeps two leading blanks. Any later
        // '=' stays in the text. A repeated key replaces the earlier text, so the last one wins.
        if (value.startsWith(u' ')) value = value.mid(1);
        texts_.insert(key.toString(), Unescape(value));
    }
}

const StringTable& Table() {
    std::optional<StringTable>& table = Current();
    if (!table) {
        // The table is emplaced before loading, so a failed load is not retried and leaves an
        // empty table in use.
        table.emplace();
        const auto file = paths::DataRoot() / "Contents/Resources/strings/en.strings";
        QString error;
        if (!table->Load(file, &error))
            telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                                 "strings: %s: %s", file.c_str(), qUtf8Printable(error));
        else if (!error.isEmpty())
            telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                                 "strings: %s: %s", file.c_str(), qUtf8Printable(error));
    }
    return *table;
}

void SetTable(StringTable table) {
    Current() = std::move(table);
}

QString Localized(const QString& key) {
    const StringTable& table = Table();
    if (!table.Contains(key)) {
        // The set is never cleared, so SetTable does not make a key reported earlier get logged
        // again.
        static QSet<QString> reported;
        if (!reported.contains(key)) {
            reported.insert(key);
            telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                                 "strings: no text for \"%s\"", qUtf8Printable(key));
        }
        return {};
    }
    return table.Text(key);
}

}  // namespace telvaro::strings
