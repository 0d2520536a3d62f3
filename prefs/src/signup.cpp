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

QStringList ReadCountries() {
    const auto path = paths::DataRoot() / "Contents" / "Resources" / "Countries.txt";
    QFile file(QString::fromStdString(path.string()));
    QStringList names;
    if (!file.open(QIODevice::ReadOnly)) {
        log::Format(log::Level::Warning, log::Category::Prefs, "no country table at %s",
                    path.string().c_str());
        return names;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QString name = QString::fromUtf8(line).trimmed();
        if (!name.isEmpty()) names << name;
    }
    return names;
}

}  // namespace

const QStringList& CountryNames() {
    static const QStringList names = ReadCountries();
    return names;
}

int CountryIndex(const QStringList& names, const QString& name) {
    if (name.isEmpty()) return -1;
    for (qsizetype i = 0; i < names.size(); ++i)
        if (names[i].compare(name, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
    return -1;
}

int GetUserCountry() {
    const QLocale::Territory territory = QLocale::system().territory();
    if (territory == QLocale::AnyTerritory) return -1;
    return CountryIndex(CountryNames(), QLocale::territoryToString(territory));
}

QString FirstAsciiWord(const QString& fullName) {
    const QString word = fullName.trimmed().section(QLatin1Char(' '), 0, 0);
    for (QChar c : word)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) return {};
    return word;
}

QString SignupUserName() {
    return FirstAsciiWord(QString::fromStdString(userinfo::FullUserName()));
}

QString SignupEmail() {
    return qEnvironmentVariable("EMAIL").trimmed();
}

QString RenderWizardText(const QString& original, const QString& app, const QString& provider) {
    QString text = original;
    text.replace(QLatin1String("-APP-"), app);
    if (!provider.isEmpty()) text.replace(QLatin1String("-PROV-"), provider);
    return text;
}

QString Md5Hex(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QUrl ProviderPage(int provider, int choice, const QString& user, const QString& password) {
    QString url;
    if (provider == kProviderKestrio) {
        url = QStringLiteral("http://%1/telvaro/index.php?usrid=%2&uspass=%3")
                  .arg(OperatorPageHost(), Md5Hex(user), Md5Hex(password));
    } else if (provider == kProviderPlenaro) {
        if (choice == 0)
            url = QStringLiteral("https://%1/signup/?aid=7663").arg(PlenaroWebHost());
        else if (choice == 1)
            url = QStringLiteral("https://%1/add_funds.php").arg(PlenaroAccountHost());
        else if (choice == 2)
            url = QStringLiteral("https://%1/directory.php").arg(PlenaroAccountHost());
    }
    if (url.isEmpty()) return {};
    const QUrl page(url, QUrl::StrictMode);
    return page.isValid() && !page.host().isEmpty() ? page : QUrl();
}

}  // namespace telvaro::prefs
