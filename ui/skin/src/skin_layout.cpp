/*
 * Finds skin folders by name and converts skin coordinates, typed keys and window drags for the
 * skin window.
 */
#include <QtMath>

#include "telvaro/platform/paths.h"
#include "telvaro/ui/skin/skin_files.h"

namespace telvaro::ui::skin {

std::vector<fs::path> SkinSearchDirs() {
    std::vector<fs::path> dirs{paths::DataHome() / "telvaro" / "Skins"};
    if (!paths::DataRoot().empty()) dirs.push_back(paths::DataRoot() / "Contents" / "Skins");
    return dirs;
}

bool IsValidSkinName(const QString& name) {
    // The leading-dot rule also refuses "." and "..".
    return !name.isEmpty() && name.size() <= 255 && !name.startsWith('.') && !name.contains('/') &&
           !name.contains(QChar(0));
}

fs::path SkinFolder(const QString& name) {
    if (!IsValidSkinName(name)) return {};
    // The user's data folder is searched first, so a user skin shadows a bundled one of the same
    // name.
    for (const fs::path& dir : SkinSearchDirs()) {
        std::error_code ec;
        fs::path folder = dir / name.toStdString();
        if (fs::is_directory(folder, ec)) return folder;
    }
    return {};
}

QRect SkinRectToWidget(double x, double y, double width, double height, int containerHeight) {
    // Skin y counts from the bottom: with containerHeight 400, y 10 and height 50, the rectangle's
    // top is 340.
    return QRect(qRound(x), qRound(containerHeight - y - height), qRound(width), qRound(height));
}

KeyRoute RouteKey(char16_t c, bool commandHeld) {
    if (commandHeld) return KeyRoute::Framework;
    if (c == kUpArrowKey || c == kDownArrowKey) return KeyRoute::FuncKey;
    bool keypad = (c >= u'0' && c <= u'9') || c == u'*' || c == u'#';
    // Printable ASCII from '!' to '}' goes to Key, except digits, '*' and '#'; space, '~' and
    // keypad keys fall through to Framework.
    if (c >= 0x21 && c <= 0x7D && !keypad) return KeyRoute::Key;
    return KeyRoute::Framework;
}

QPoint DraggedOrigin(QPoint cursor, QPoint pressOffset, int screenTop, int screenHeight,
                     int windowHeight) {
    QPoint origin = cursor - pressOffset;
    // A window taller than the screen may go up until its bottom edge is on screen, so that
    // every part of it can be reached.
    const int top =
        windowHeight > screenHeight ? screenTop + screenHeight - windowHeight : screenTop;
    // Only the top is bounded: for a 1000-pixel window on an 800-pixel screen at top 0, the origin
    // may rise to y = -200.
    if (origin.y() < top) origin.setY(top);
    return origin;
}

}  // namespace telvaro::ui::skin
