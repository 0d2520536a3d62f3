/*
 * Describes the parts of a skin and reads its files within set limits. The element tables pair
 * each config prefix with its pictures and a tag, and the small helpers derive kinds and picture
 * names from tags and states. ReadSkinFile reads a file only while it stays inside the canonical
 * skin folder, is regular and fits a size limit. CheckImageHeader and LoadSkinPicture build on it.
 * CheckSkin runs these checks over every required picture and then over the required config keys,
 * stopping at the first problem.
 */
#include "telvaro/ui/skin/skin_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QImageReader>

#include <cerrno>
#include <system_error>

#include "skin_log.h"

namespace telvaro::ui::skin {

namespace {

// Each entry holds the config prefix, normal picture, hover picture and tag. A null picture marks
// a text field, and the line buttons carry "lines" in both picture slots. ButtonMin and
// ButtonClose list their on picture first.
constexpr Element kElements[] = {
    {"Button1", "1_out.tif", "1_over.tif", 1},
    {"Button2", "2_out.tif", "2_over.tif", 2},
    {"Button3", "3_out.tif", "3_over.tif", 3},
    {"Button4", "4_out.tif", "4_over.tif", 4},
    {"Button5", "5_out.tif", "5_over.tif", 5},
    {"Button6", "6_out.tif", "6_over.tif", 6},
    {"Button7", "7_out.tif", "7_over.tif", 7},
    {"Button8", "8_out.tif", "8_over.tif", 8},
    {"Button9", "9_out.tif", "9_over.tif", 9},
    {"Button0", "0_out.tif", "0_over.tif", 10},
    {"ButtonAster", "aster_out.tif", "aster_over.tif", 20},
    {"ButtonHash", "hash_out.tif", "hash_over.tif", 21},
    {"ButtonClear", "clear_out.tif", "clear_over.tif", 13},
    {"ButtonCall", "call_out.tif", "call_over.tif", 11},
    {"ButtonHangup", "hang_up_out.tif", "hang_up_over.tif", 12},
    {"ButtonAddressBook", "adresbook_out.tif", "adresbook_over.tif", 22},
    {"ButtonMenu", "menu_out.tif", "menu_over.tif", 23},
    {"ButtonLastCalls", "lastcalls_out.tif", "lastcalls_over.tif", 24},
    {"ButtonMute", "mute_out.tif", "mute_over.tif", 25},
    {"ButtonMissCalls", "mc_out.tif", "mc_over.tif", 30},
    {"ButtonLine1", "lines", "lines", 41},
    {"ButtonLine2", "lines", "lines", 42},
    {"ButtonLine3", "lines", "lines", 43},
    {"ButtonLine4", "lines", "lines", 44},
    {"ButtonLine5", "lines", "lines", 45},
    {"ButtonMin", "min_on.tif", "min_off.tif", 98},
    {"ButtonClose", "close_on.tif", "close_off.tif", 99},
    {"DialText", nullptr, nullptr, 102},
    {"StatusText", nullptr, nullptr, 100},
    {"Status1Text", nullptr, nullptr, 104},
    {"Status2Text", nullptr, nullptr, 105},
    {"CodecText", nullptr, nullptr, 106},
    {"IntNrText", nullptr, nullptr, 103},
    {"TimeText", nullptr, nullptr, 107},
    {"SIPMsgText", nullptr, nullptr, 101},
    {"LogAnim", "loging.gif", nullptr, 201},
    {"RingAnim", "ring.gif", nullptr, 202},
};

// Elements a skin may place: the function buttons beyond the table's and the operator balance.
constexpr Element kOptionalElements[] = {
    {"ButtonSearch", "search_out.tif", "search_over.tif", 31},
    {"ButtonNumbers", "numbers_out.tif", "numbers_over.tif", 32},
    {"ButtonBonjour", "bonjour_out.tif", "bonjour_over.tif", 33},
    {"SaldoText", nullptr, nullptr, 108},
};

// Pictures CheckSkin demands at the folder's top level. Besides the element pictures, these
// include the min and close over pictures, window.tif and window2.tif, which no element entry
// names.
constexpr const char* kRequiredImages[] = {
    "1_out.tif",         "1_over.tif",         "2_out.tif",       "2_over.tif",
    "3_out.tif",         "3_over.tif",         "4_out.tif",       "4_over.tif",
    "5_out.tif",         "5_over.tif",         "6_out.tif",       "6_over.tif",
    "7_out.tif",         "7_over.tif",         "8_out.tif",       "8_over.tif",
    "9_out.tif",         "9_over.tif",         "0_out.tif",       "0_over.tif",
    "aster_out.tif",     "aster_over.tif",     "hash_out.tif",    "hash_over.tif",
    "min_off.tif",       "min_on.tif",         "min_over.tif",    "close_off.tif",
    "close_on.tif",      "close_over.tif",     "call_out.tif",    "call_over.tif",
    "clear_out.tif",     "clear_over.tif",     "hang_up_out.tif", "hang_up_over.tif",
    "adresbook_out.tif", "adresbook_over.tif", "menu_out.tif",    "menu_over.tif",
    "lastcalls_out.tif", "lastcalls_over.tif", "mute_out.tif",    "mute_over.tif",
    "mc_out.tif",        "mc_over.tif",        "window.tif",      "window2.tif",
    "loging.gif",        "ring.gif",
};

// Builds "prefix:field" for every prefix and field of each group, such as "Button1:x" or
// "DialText:height". Buttons need only a position, while texts and animations also need a size.
// The optional elements get no required keys.
std::vector<std::string> MakeRequiredKeys() {
    std::vector<std::string> keys;
    auto add = [&](std::initializer_list<const char*> prefixes,
                   std::initializer_list<const char*> fields) {
        for (const char* p : prefixes)
            for (const char* f : fields) keys.push_back(std::string(p) + ":" + f);
    };
    add({"Button1",     "Button2",           "Button3",         "Button4",    "Button5",
         "Button6",     "Button7",           "Button8",         "Button9",    "Button0",
         "ButtonAster", "ButtonHash",        "ButtonCall",      "ButtonMute", "ButtonHangup",
         "ButtonClear", "ButtonAddressBook", "ButtonLastCalls", "ButtonMenu", "ButtonMissCalls"},
        {"x", "y"});
    add({"DialText", "StatusText", "Status1Text", "Status2Text", "CodecText", "TimeText",
         "SIPMsgText", "IntNrText"},
        {"x", "y", "width", "height"});
    add({"ButtonMin", "ButtonClose"}, {"x", "y"});
    add({"LogAnim", "RingAnim"}, {"x", "y", "width", "height"});
    add({"ButtonLine1", "ButtonLine2", "ButtonLine3", "ButtonLine4", "ButtonLine5"}, {"x", "y"});
    return keys;
}

// The length is passed rather than taken from strlen, so signatures holding a zero byte, like the
// TIFF ones, compare in full; input shorter than n never matches.
bool StartsWith(const QByteArray& bytes, const char* magic, int n) {
    return bytes.size() >= n && std::memcmp(bytes.constData(), magic, size_t(n)) == 0;
}

// Compares whole path components, so "/a/skin" does not contain "/a/skin2/x". The item needs at
// least one more component, so the folder itself is not inside. No ".." is resolved here;
// ReadSkinFile passes canonical paths.
bool Inside(const fs::path& folder, const fs::path& item) {
    auto f = folder.begin(), i = item.begin();
    for (; f != folder.end(); ++f, ++i)
        if (i == item.end() || *f != *i) return false;
    return i != item.end();
}

}  // namespace

std::span<const Element> Elements() {
    return kElements;
}

std::span<const Element> OptionalElements() {
    return kOptionalElements;
}

// Elements with no picture are text; among the rest, tags above 200 (201 and 202 in the table) are
// animations.
ElementKind KindOf(const Element& e) {
    if (!e.image) return ElementKind::Text;
    if (e.tag > 200) return ElementKind::Animation;
    return ElementKind::Image;
}

bool IsLineButtonTag(int tag) {
    return tag >= 41 && tag <= 45;
}

std::span<const char* const> RequiredImages() {
    return kRequiredImages;
}

QStringList RequiredLinePictures() {
    QStringList names;
    for (int l = 1; l <= 5; ++l) {
        for (int s = 1; s <= 6; ++s) {
            bool gif = s == 4 || s == 5;
            names << QStringLiteral("lines/L%1S%2.%3").arg(l).arg(s).arg(gif ? "gif" : "tif");
            if (!gif) names << QStringLiteral("lines/L%1S%2x.tif").arg(l).arg(s);
        }
    }
    return names;
}

const std::vector<std::string>& RequiredKeys() {
    static const std::vector<std::string> keys = MakeRequiredKeys();
    return keys;
}

std::optional<LinePictures> LinePicturesFor(int line, int state) {
    // Picture number and pressed picture number by line state (off, active, held, ringing,
    // calling, selected).
    static constexpr int kPicture[] = {1, 2, 3, 4, 5, 6};
    static constexpr int kPressed[] = {1, 2, 3, 3, 2, 6};
    // Out-of-range lines or states give nothing, so the tables are never indexed past their six
    // entries.
    if (line < 1 || line > 5 || state < 0 || state > 5) return std::nullopt;
    int n = kPicture[state];
    return LinePictures{QStringLiteral("L%1S%2").arg(line).arg(n),
                        n == 4 || n == 5 ? QStringLiteral(".gif") : QStringLiteral(".tif"),
                        QStringLiteral("L%1S%2x").arg(line).arg(kPressed[state])};
}

QString NaviButtonFile(const QString& base, int state) {
    switch (state) {
        case 0:
            return base + "_off.tif";
        case 1:
            return base + "_over.tif";
        case 2:
            return base + "_on.tif";
        default:
            return {};
    }
}

FileProblem ReadSkinFile(const fs::path& folder, const QString& relative, qint64 maxBytes,
                         QByteArray* bytes) {
    bytes->clear();
    // Lexical normalising folds "a/../b" to "b". Whatever still starts with ".." or is absolute
    // would leave the folder, so it is refused before any file access.
    fs::path rel = fs::path(relative.toStdString()).lexically_normal();
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return FileProblem::Outside;

    std::error_code ec;
    fs::path root = fs::canonical(folder, ec);
    if (ec) return FileProblem::Missing;
    fs::path item = root / rel;
    struct stat st {};
    // lstat also succeeds on a dangling link, which then fails canonical below and is reported as
    // missing.
    if (::lstat(item.c_str(), &st) != 0) return FileProblem::Missing;
    // A link may point anywhere; only what stays inside the skin folder is read.
    fs::path real = fs::canonical(item, ec);
    if (ec) return FileProblem::Missing;
    if (!Inside(root, real)) return FileProblem::Outside;
    if (::stat(real.c_str(), &st) != 0) return FileProblem::Missing;
    if (!S_ISREG(st.st_mode)) return FileProblem::NotRegular;
    if (st.st_size > maxBytes) return FileProblem::TooBig;

    // Non-blocking and without following a link swapped in since: a FIFO must never hang us.
    int fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return FileProblem::Missing;
    FileProblem result = FileProblem::None;
    // The type and size are checked again on the open descriptor, because the file may have been
    // swapped since stat; these are the results that count.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result = FileProblem::NotRegular;
    } else if (st.st_size > maxBytes) {
        result = FileProblem::TooBig;
    } else {
        bytes->resize(qsizetype(st.st_size));
        qsizetype got = 0;
        // read may return fewer bytes than asked, so this loops until the recorded size is filled.
        // EINTR retries, while end of file or an error stops early and the array is cut to what
        // was read.
        while (got < bytes->size()) {
            ssize_t n = ::read(fd, bytes->data() + got, size_t(bytes->size() - got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        bytes->truncate(got);
    }
    ::close(fd);
    if (result != FileProblem::None) bytes->clear();
    return result;
}

FileProblem CheckImageHeader(const QByteArray& bytes, QSize* size) {
    // Only PNG, GIF and the two TIFF byte orders pass, by their signature, before any parser sees
    // the bytes.
    const bool known = StartsWith(bytes, "\x89PNG\r\n\x1a\n", 8) ||
                       StartsWith(bytes, "GIF87a", 6) || StartsWith(bytes, "GIF89a", 6) ||
                       StartsWith(bytes, "II*\0", 4) || StartsWith(bytes, "MM\0*", 4);
    if (!known) return FileProblem::BadImage;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // QImageReader reads the dimensions from the header without decoding pixels, so the limits
    // below apply before any full decode.
    QSize s = reader.size();
    if (!s.isValid() || s.isEmpty()) return FileProblem::BadImage;
    // The pixel count is taken in qint64, so two large sides cannot overflow int; size is set only
    // on success.
    if (s.width() > kMaxImageSide || s.height() > kMaxImageSide ||
        qint64(s.width()) * s.height() > kMaxImagePixels)
        return FileProblem::TooBig;
    if (size) *size = s;
    return FileProblem::None;
}

FileProblem LoadSkinPicture(const fs::path& folder, const QString& relative, SkinPicture* picture) {
    *picture = {};
    QByteArray bytes;
    FileProblem p = ReadSkinFile(folder, relative, kMaxImageBytes, &bytes);
    if (p == FileProblem::None) p = CheckImageHeader(bytes);
    if (p != FileProblem::None) return p;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage image = reader.read();
    if (image.isNull()) return FileProblem::BadImage;
    picture->image = image;
    // Only GIF files keep their raw bytes beside the decoded first image; for PNG and TIFF,
    // picture->gif stays empty.
    if (StartsWith(bytes, "GIF", 3)) picture->gif = bytes;
    return FileProblem::None;
}

// Returns the message for the first problem, or nothing when the skin is complete. Pictures are
// checked before config.ini, so a skin lacking both reports the picture. A missing file reads
// "Missing image file:NAME", and every other failure reads "Bad image file:NAME".
std::optional<QString> CheckSkin(const fs::path& folder) {
    auto checkImage = [&](const QString& name) -> std::optional<QString> {
        QByteArray bytes;
        FileProblem p = ReadSkinFile(folder, name, kMaxImageBytes, &bytes);
        if (p == FileProblem::None) p = CheckImageHeader(bytes);
        if (p == FileProblem::None) return std::nullopt;
        if (p == FileProblem::Missing) return QStringLiteral("Missing image file:%1").arg(name);
        return QStringLiteral("Bad image file:%1").arg(name);
    };
    for (const char* name : kRequiredImages)
        if (auto m = checkImage(QString::fromLatin1(name))) return m;
    for (const QString& name : RequiredLinePictures())
        if (auto m = checkImage(name)) return m;

    std::optional<SkinConfig> config = SkinConfig::Load(folder);
    if (!config) return QStringLiteral("No config file.");
    // Each key is split at its colon back into prefix and field. The value must be a whole number
    // other than -1, so "Button1:x = -1" or "Button1:x = left" is reported as missing.
    for (const std::string& key : RequiredKeys()) {
        auto colon = key.find(':');
        std::string prefix = key.substr(0, colon);
        std::optional<long> v = config->RawInt(prefix.c_str(), key.c_str() + colon + 1);
        if (!v || *v == -1)
            return QStringLiteral("Missing parameter %1 in config file.")
                .arg(QString::fromStdString(key));
    }
    return std::nullopt;
}

}  // namespace telvaro::ui::skin
