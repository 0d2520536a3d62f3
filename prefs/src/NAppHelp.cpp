#include "telvaro/prefs/NAppHelp.h"

#include <ifaddrs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

#include "telvaro/platform/paths.h"

#ifndef TELVARO_VERSION
#define TELVARO_VERSION ""
#endif

namespace fs = std::filesystem;

namespace telvaro::prefs {

std::string DefaultRouteInterface(std::string_view routeTable) {
    std::istringstream in{std::string(routeTable)};
    std::string line;
    std::getline(in, line);  // header
    std::string best;
    unsigned long bestMetric = ULONG_MAX;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        char* end = nullptr;
        unsigned long f = std::strtoul(flags.c_str(), &end, 16);
        if (*end) continue;
        unsigned long m = std::strtoul(metric.c_str(), &end, 10);
        if (*end) continue;
        constexpr unsigned long kRouteUp = 0x1;
        if (dest != "00000000" || mask != "00000000" || !(f & kRouteUp)) continue;
        if (best.empty() || m < bestMetric) {
            best = iface;
            bestMetric = m;
        }
    }
    return best;
}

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
    if (!address) return false;
    std::ifstream routes("/proc/net/route");
    if (!routes) return false;
    std::ostringstream table;
    table << routes.rdbuf();
    std::string iface = telvaro::prefs::DefaultRouteInterface(table.str());
    if (iface.empty()) return false;

    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || iface != i->ifa_name) continue;
        *address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        found = true;
    }
    freeifaddrs(list);
    return found;
}

QString NAppHelp::GetStringFromPrefsOrSetDef(const QVariantMap& prefs, const QString& key,
                                             const QString& def) {
    auto it = prefs.constFind(key);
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
            return it->toULongLong() != 0;
        case Number::Fraction: {
            double d = it->toDouble();
            return std::isnan(d) ? def : d != 0.0;
        }
        case Number::None:
            break;
    }
    return def;
}

bool NAppHelp::IsFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

unsigned long NAppHelp::GetItemID(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<unsigned long>(st.st_ino);
}

bool NAppHelp::MakeTempFileRef(fs::path* file) {
    if (!file) return false;
    std::vector<fs::path> folders;
    fs::path own = telvaro::paths::DataHome() / "Telvaro";
    if (telvaro::paths::EnsurePrivateDir(own)) folders.push_back(own);
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (!ec) folders.push_back(tmp);
    for (const fs::path& folder : folders) {
        std::string name = (folder / "TL_TEMPXXXXXX").string();
        int fd = ::mkstemp(name.data());
        if (fd < 0) continue;
        ::close(fd);
        *file = name;
        return true;
    }
    return false;
}

QString NAppHelp::GetJustVersion() {
    return telvaro::prefs::JustVersion(QStringLiteral(TELVARO_VERSION));
}
