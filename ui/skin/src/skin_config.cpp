/*
 * Reads a skin's config.ini into an iniparser dictionary and hands out typed values from it. Load
 * first runs the folder checks of ReadSkinFile, then parses the same file through an open
 * descriptor and keeps the dictionary in a Dict owned by the SkinConfig. Each lookup joins prefix
 * and field into "prefix:field". Raw returns the text or null, and Int, Real and Text parse and
 * bound it, logging a warning and falling back to the default or the nearest limit. GetObjectPos
 * loads the config anew on every call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iniparser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <QRegularExpression>

#include "skin_log.h"
#include "telvaro/ui/skin/skin_files.h"

namespace telvaro::ui::skin {

namespace {

// iniparser reports syntax errors through this; they belong in our log, not on stderr.
int IniError(const char* format, ...) {
    // The text is cut to 511 characters; the return value is vsnprintf's count for the full
    // message.
    char text[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SKIN_LOG_WARNING("config.ini: %s", text);
    return n;
}

// Whole text of `s` as a number, independent of the process locale (std::from_chars never looks
// at it); a leading "+" is allowed as strtol and strtod allow it.
template <typename T>
std::optional<T> ParseNumber(const char* s) {
    if (!s) return std::nullopt;
    const char* end = s + std::strlen(s);
    if (*s == '+') ++s;
    T value{};
    auto [ptr, ec] = std::from_chars(s, end, value);
    // Any parse error, trailing text or empty input fails: "+12" gives 12, while "12 ", "+" and ""
    // give nothing, and a value beyond T's range fails as out of range.
    if (ec != std::errc() || ptr != end || s == end) return std::nullopt;
    // from_chars accepts "inf" and "nan" for floating types; they are refused here.
    if constexpr (std::is_floating_point_v<T>)
        if (!std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

// A Dict whose load failed keeps d null, and its destructor then frees nothing.
struct SkinConfig::Dict {
    dictionary* d = nullptr;
    ~Dict() {
        if (d) iniparser_freedict(d);
    }
};

SkinConfig::SkinConfig(std::unique_ptr<Dict> dict) : dict_(std::move(dict)) {}
SkinConfig::~SkinConfig() = default;
SkinConfig::SkinConfig(SkinConfig&&) noexcept = default;
SkinConfig& SkinConfig::operator=(SkinConfig&&) noexcept = default;

std::optional<SkinConfig> SkinConfig::Load(const fs::path& folder) {
    // The checks of ReadSkinFile first (regular file inside the folder, sane size); then iniparser
    // reads that same file through its descriptor, so nothing swapped in between is parsed.
    QByteArray bytes;
    if (ReadSkinFile(folder, QStringLiteral("config.ini"), kMaxConfigBytes, &bytes) !=
        FileProblem::None)
        return std::nullopt;
    std::error_code ec;
    // canonical resolves every link, so O_NOFOLLOW below only refuses a link placed at this path
    // afterwards.
    fs::path file = fs::canonical(folder / "config.ini", ec);
    if (ec) return std::nullopt;
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    auto dict = std::make_unique<Dict>();
    // Type and size are checked again on the open descriptor; on failure d stays null and Load
    // returns nothing.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxConfigBytes) {
        iniparser_set_error_callback(IniError);
        // Through /proc/self/fd, iniparser reads the very file this descriptor holds open instead
        // of looking the name up again.
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        dict->d = iniparser_load(path.c_str());
    }
    ::close(fd);
    if (!dict->d) return std::nullopt;
    SkinConfig config(std::move(dict));
    config.folder_ = QString::fromStdString(folder.filename().string());
    return config;
}

const char* SkinConfig::Raw(const char* prefix, const char* field) const {
    std::string key = std::string(prefix) + ":" + field;
    return iniparser_getstring(dict_->d, key.c_str(), nullptr);
}

bool SkinConfig::Has(const char* prefix, const char* field) const {
    return Raw(prefix, field) != nullptr;
}

std::optional<long> SkinConfig::RawInt(const char* prefix, const char* field) const {
    return ParseNumber<long>(Raw(prefix, field));
}

int SkinConfig::Int(const char* prefix, const char* field, int def, int min, int max) const {
    const char* raw = Raw(prefix, field);
    if (!raw) return def;
    std::optional<long> v = ParseNumber<long>(raw);
    // Text such as "12px" or "3.5", and numbers beyond long's range, take the default.
    if (!v) {
        SKIN_LOG_WARNING("skin %s: %s:%s = \"%s\" is not a whole number; using %d",
                         qUtf8Printable(folder_), prefix, field, raw, def);
        return def;
    }
    // Out-of-range numbers are clamped, not replaced: with min 0, max 100 and a stored 250, the
    // warning is logged and 100 returned.
    if (*v < min || *v > max) {
        SKIN_LOG_WARNING("skin %s: %s:%s = %ld is outside %d..%d", qUtf8Printable(folder_), prefix,
                         field, *v, min, max);
        return int(std::clamp<long>(*v, min, max));
    }
    return int(*v);
}

double SkinConfig::Real(const char* prefix, const char* field, double def, double min,
                        double max) const {
    const char* raw = Raw(prefix, field);
    if (!raw) return def;
    std::optional<double> v = ParseNumber<double>(raw);
    if (!v) {
        SKIN_LOG_WARNING("skin %s: %s:%s = \"%s\" is not a number; using %g",
                         qUtf8Printable(folder_), prefix, field, raw, def);
        return def;
    }
    if (*v < min || *v > max) {
        SKIN_LOG_WARNING("skin %s: %s:%s = %g is outside %g..%g", qUtf8Printable(folder_), prefix,
                         field, *v, min, max);
        return std::clamp(*v, min, max);
    }
    return *v;
}

QString SkinConfig::Text(const char* prefix, const char* field, const QString& def,
                         int maxLength) const {
    const char* raw = Raw(prefix, field);
    if (!raw) return def;
    // Whitespace is trimmed first, so maxLength counts the UTF-16 units of the trimmed text.
    QString text = QString::fromUtf8(raw).trimmed();
    // Texts end up in style sheets: no quotes, braces or semicolons.
    static const QRegularExpression unsafe(QStringLiteral("[\"'\\\\;{}<>]"));
    // A failing text is replaced by def whole and is never shortened or cleaned: "Arial;" is
    // refused.
    if (text.isEmpty() || text.size() > maxLength || text.contains(unsafe)) {
        SKIN_LOG_WARNING(
            "skin %s: %s:%s is empty, longer than %d characters or holds quotes or braces; "
            "not used",
            qUtf8Printable(folder_), prefix, field, maxLength);
        return def;
    }
    return text;
}

QPointF GetObjectPos(const char* prefix, const fs::path& folder) {
    std::optional<SkinConfig> config = SkinConfig::Load(folder);
    if (!config) return {};
    constexpr int kLimit = 100000;
    // Missing coordinates become 0 and values beyond ±100000 are clamped to that limit; a config
    // that fails to load gives (0, 0).
    return QPointF(config->Int(prefix, "x", 0, -kLimit, kLimit),
                   config->Int(prefix, "y", 0, -kLimit, kLimit));
}

}  // namespace telvaro::ui::skin
