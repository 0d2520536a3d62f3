/*
 * Supplies what the signup wizard and provider pages need: a country table, country lookups by
 * name, by code or from the system locale, a default user name and email, wizard text with its
 * markers filled in, and provider page URLs built on the hosts from web_hosts. Table() parses a
 * tab-separated resource file once and caches it, so CountryNames and CountryCodes return
 * references to two parallel lists. Index i of one belongs to index i of the other, and
 * CountryIndexOfCode and GetUserCountry rely on that alignment.
 */
#include "telvaro/prefs/signup.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLocale>

#include "telvaro/platform/log.h"
#include "telvaro/platform/paths.h"
#include "telvaro/platform/user_info.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/prefs/web_hosts.h"

namespace telvaro::prefs {

namespace {

// Parallel lists: names[i] is a line's display name and codes[i] its trimmed, upper-cased codes,
// which may be empty.
struct Countries {
    QStringList names;
    QList<QStringList> codes;
};

// Built on the first call through a function-local static, whose initialisation C++ makes
// thread-safe. If the file cannot be opened, the table stays empty for the whole run and no later
// call retries.
const Countries& Table() {
    static const Countries table = [] {
        Countries t;
        const auto path = paths::DataRoot() / "Contents" / "Resources" / "Countries.txt";
        QFile file(QString::fromStdString(path.string()));
        if (!file.open(QIODevice::ReadOnly)) {
            log::Format(log::Level::Warning, log::Category::Prefs, "no country table at %s",
                        path.string().c_str());
            return t;
        }
        // Each line is "codes<TAB>name" with comma-separated codes. "aa,BB\tSome Name" gives the
        // name "Some Name" and the codes {AA, BB}. A line with no tab has tab == -1, so mid(0)
        // takes the whole trimmed line as the name.
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QString text = QString::fromUtf8(line);
            const qsizetype tab = text.indexOf(QLatin1Char('\t'));
            const QString name = text.mid(tab + 1).trimmed();
            // Blank lines are skipped, including the empty piece after a final newline and a line
            // holding only a carriage return. An empty name therefore never enters the table.
            if (name.isEmpty()) continue;
            QStringList codes;
            // tab > 0 also leaves a line that starts with a tab without codes. Its name is still
            // appended, so both lists keep the same length.
            if (tab > 0)
                for (const QString& code :
                     text.left(tab).split(QLatin1Char(','), Qt::SkipEmptyParts))
                    codes << code.trimmed().toUpper();
            t.names << name;
            t.codes << codes;
        }
        return t;
    }();
    return table;
}

}  // namespace

const QStringList& CountryNames() {
    return Table().names;
}

const QList<QStringList>& CountryCodes() {
    return Table().codes;
}

// Case-insensitive linear search. A duplicated name resolves to its first index; an empty or
// unknown name gives -1.
int CountryIndex(const QStringList& names, const QString& name) {
    if (name.isEmpty()) return -1;
    for (qsizetype i = 0; i < names.size(); ++i)
        if (names[i].compare(name, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
    return -1;
}

int CountryIndexOfCode(const QString& code) {
    // The query is normalised the way the table stores codes, so " cz" matches a stored "CZ".
    const QString wanted = code.trimmed().toUpper();
    if (wanted.isEmpty()) return -1;
    const QList<QStringList>& codes = CountryCodes();
    for (qsizetype i = 0; i < codes.size(); ++i)
        if (codes[i].contains(wanted)) return static_cast<int>(i);
    return -1;
}

int GetUserCountry() {
    const QLocale::Territory territory = QLocale::system().territory();
    // Returns an index into CountryNames, or -1 when the locale names no territory or neither
    // lookup finds it.
    if (territory == QLocale::AnyTerritory) return -1;
    // Qt's English names differ from the table's for many entries ("Czechia", "Vietnam"); the
    // code does not.
    const int byCode = CountryIndexOfCode(QLocale::territoryToCode(territory));
    return byCode >= 0 ? byCode
                       : CountryIndex(CountryNames(), QLocale::territoryToString(territory));
}

QString FirstAsciiWord(const QString& fullName) {
    // Takes the text before the first space of the trimmed name and keeps it only if every
    // character is printable ASCII. "Ann Lee" gives "Ann"; a first word with any accented letter
    // gives an empty string.
    const QString word = fullName.trimmed().section(QLatin1Char(' '), 0, 0);
    for (QChar c : word)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) return {};
    return word;
}

QString SignupUserName() {
    return FirstAsciiWord(QString::fromStdString(userinfo::FullUserName()));
}

QString SignupEmail() {
    // Empty when EMAIL is unset.
    return qEnvironmentVariable("EMAIL").trimmed();
}

QString RenderWizardText(const QString& original, const QString& app, const QString& provider) {
    QString text = original;
    text.replace(QLatin1String("-APP-"), app);
    // "-APP-" is always replaced, but "-PROV-" only for a non-empty provider, so an empty one
    // leaves that marker in the text.
    if (!provider.isEmpty()) text.replace(QLatin1String("-PROV-"), provider);
    return text;
}

QString Md5Hex(const QString& text) {
    // QByteArray::toHex gives lower-case hex, so the result is always 32 lower-case characters.
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Returns an empty QUrl for an unknown provider or choice, for text that does not parse strictly,
// or for a URL with no host, such as one built on an empty host setting.
QUrl ProviderPage(int provider, int choice, const QString& user, const QString& password) {
    QString url;
    if (provider == kProviderKestrio) {
        url = QStringLiteral("http://%1/telvaro/index.php?usrid=%2&uspass=%3")
                  .arg(OperatorPageHost(), Md5Hex(user), Md5Hex(password));
    } else if (provider == kProviderPlenaro) {
        // The choice values 0, 1 and 2 pick the three pages; any other value leaves url empty.
        if (choice == 0)
            url = QStringLiteral("https://%1/signup/?aid=7663").arg(PlenaroWebHost());
        else if (choice == 1)
            url = QStringLiteral("https://%1/add_funds.php").arg(PlenaroAccountHost());
        else if (choice == 2)
            url = QStringLiteral("https://%1/directory.php").arg(PlenaroAccountHost());
    }
    if (url.isEmpty()) return {};
    // StrictMode rejects malformed text instead of repairing it, so a bad host setting yields an
    // empty QUrl.
    const QUrl page(url, QUrl::StrictMode);
    return page.isValid() && !page.host().isEmpty() ? page : QUrl();
}

}  // namespace telvaro::prefs
