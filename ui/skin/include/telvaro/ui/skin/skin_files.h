// A skin folder on disk: its element table, the files it must hold, reading them safely, the
// completeness check, "config.ini" values and installing a folder into the user's skin folder.
// Nothing here needs a display.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace telvaro::ui::skin {

namespace fs = std::filesystem;

// The name of the look built into the main window's form; it has no folder.
inline constexpr const char* kBuiltInSkin = "iPod";

// One element of the main window that a skin re-images or moves.
struct Element {
    const char* prefix;     // config.ini section, e.g. "Button1"
    const char* image;      // normal picture, "lines" for line buttons, null for text rows
    const char* alternate;  // pressed picture, or null
    int tag;                // view tag in the main window
};

enum class ElementKind { Image, Text, Animation };

// The 37 elements in the order a skin is applied.
std::span<const Element> Elements();
// Elements a skin places only when its config.ini gives their "x" (then their pictures must load):
// the search, numbers and peers buttons and the balance field. Applied after the 37.
std::span<const Element> OptionalElements();
ElementKind KindOf(const Element& e);
bool IsLineButtonTag(int tag);

// The 50 pictures every skin folder holds, and the 50 pictures of its "lines" folder
// (relative names such as "lines/L1S4.gif"), both in check order.
std::span<const char* const> RequiredImages();
QStringList RequiredLinePictures();
// The 94 integer parameters every config.ini gives, as "Button1:x".
const std::vector<std::string>& RequiredKeys();

// Pictures of a line button for a line state: the picture ("L2S4") with its extension (".gif")
// and the pressed picture ("L2S3x", always ".tif"). Nullopt for a line outside 1..5 or an unknown
// state.
struct LinePictures {
    QString picture;
    QString extension;
    QString pressed;
};
std::optional<LinePictures> LinePicturesFor(int line, int state);

// The file of a window button picture: "close_off.tif" (state 0), "_over.tif" (1), "_on.tif" (2);
// empty for any other state.
QString NaviButtonFile(const QString& base, int state);

// A picture of a skin: the decoded image, and for a GIF its bytes, so an animated one can play.
struct SkinPicture {
    QImage image;
    QByteArray gif;
    bool isNull() const { return image.isNull(); }
};

// What a skin may hold: files beyond these sizes are refused rather than read.
inline constexpr qint64 kMaxImageBytes = 16 * 1024 * 1024;
inline constexpr int kMaxImageSide = 4096;
inline constexpr qint64 kMaxImagePixels = 8 * 1024 * 1024;
inline constexpr qint64 kMaxConfigBytes = 256 * 1024;

enum class FileProblem { None, Missing, NotRegular, Outside, TooBig, BadImage };

// Reads `relative` under `folder` into `bytes`. Refuses what is not a regular file (a FIFO or a
// device never blocks the caller), what a symbolic link places outside the folder, and files over
// `maxBytes`.
FileProblem ReadSkinFile(const fs::path& folder, const QString& relative, qint64 maxBytes,
                         QByteArray* bytes);

// Whether the bytes start like a PNG, GIF or TIFF picture whose size is within the limits; the
// size goes to `size` when given. Reads the header only.
FileProblem CheckImageHeader(const QByteArray& bytes, QSize* size = nullptr);

// Reads, checks and decodes one picture of a skin folder.
FileProblem LoadSkinPicture(const fs::path& folder, const QString& relative, SkinPicture* picture);

// Nullopt when the folder is a complete skin, else the first problem as a log message.
std::optional<QString> CheckSkin(const fs::path& folder);

// A loaded config.ini. Numbers are read in the C locale whatever the process locale is. A value
// that is absent takes the given default; one that does not parse or lies outside the given range
// takes the default, and one outside the range the nearest bound, each with a log line.
class SkinConfig {
  public:
    // Nullopt when the folder has no readable config.ini or it does not parse.
    static std::optional<SkinConfig> Load(const fs::path& folder);
    ~SkinConfig();
    SkinConfig(SkinConfig&&) noexcept;
    SkinConfig& operator=(SkinConfig&&) noexcept;

    bool Has(const char* prefix, const char* field) const;
    // The integer exactly as written; nullopt when absent or not a whole number.
    std::optional<long> RawInt(const char* prefix, const char* field) const;
    int Int(const char* prefix, const char* field, int def, int min, int max) const;
    double Real(const char* prefix, const char* field, double def, double min, double max) const;
    // A text of at most `maxLength` characters (longer ones are refused); `def` when absent.
    QString Text(const char* prefix, const char* field, const QString& def, int maxLength) const;

  private:
    struct Dict;
    explicit SkinConfig(std::unique_ptr<Dict> dict);
    const char* Raw(const char* prefix, const char* field) const;
    std::unique_ptr<Dict> dict_;
    QString folder_;
};

// The prefix's "x" and "y" of the folder's config.ini, each 0 when absent or unreadable.
QPointF GetObjectPos(const char* prefix, const fs::path& folder);

// Where skins live: the user's own skins first, then the read-only data root's.
std::vector<fs::path> SkinSearchDirs();
// The folder of an installed skin by name; empty when the name is not a single path component or
// no such folder exists.
fs::path SkinFolder(const QString& name);
bool IsValidSkinName(const QString& name);

// Install results.
enum InstallResult { kInstalled = 0, kCopyFailed = 4, kNoSkinsFolder = 5, kNoSource = 6 };

// Copies a complete skin folder into `skinsDir` under the folder's own name. The copy is built
// in a temporary folder and then put in place in one step, so the installed skin is replaced only
// by a complete copy; a folder installed onto itself is left as it is. Symbolic links that lead
// out of the source are not followed. Blocks: run it off the GUI thread.
int InstallSkin(const fs::path& source, const fs::path& skinsDir);
// The same into the user's skin folder.
int InstallSkin(const fs::path& source);

// Skin coordinates have their origin at the bottom left of the window; widgets at the top left.
// The rectangle (x, y, width, height) of a skin in a container `containerHeight` high.
QRect SkinRectToWidget(double x, double y, double width, double height, int containerHeight);

// Where a typed key goes: to the framework (menu shortcuts, keypad key equivalents), to the
// server choice (up and down arrows) or to the dialling logic.
enum class KeyRoute { Framework, FuncKey, Key };
inline constexpr char16_t kUpArrowKey = 0xF700;
inline constexpr char16_t kDownArrowKey = 0xF701;
KeyRoute RouteKey(char16_t c, bool commandHeld);

// The window's new top-left corner while dragged: the cursor less the offset of the press, never
// above `screenTop`; a window taller than the screen goes up at most until its bottom edge meets
// the screen's.
QPoint DraggedOrigin(QPoint cursor, QPoint pressOffset, int screenTop, int screenHeight = INT_MAX,
                     int windowHeight = 0);

}  // namespace telvaro::ui::skin
