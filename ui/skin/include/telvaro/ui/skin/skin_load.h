// A skin folder read and checked whole, before any window changes: every picture it needs, its
// animations, and where each element of the main window goes. No display is needed.
#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "telvaro/ui/skin/skin_files.h"

// An animation of the skin: its picture and its frame in skin coordinates (origin at the bottom
// left of the window).
struct NAnim {
    telvaro::ui::skin::SkinPicture iImage;
    QRectF iFrame;

    // Null when the file is missing or not a sane picture; a zero width or height takes the
    // picture's own.
    static std::shared_ptr<NAnim> AnimWithPicturePath(const std::filesystem::path& folder,
                                                      const QString& relative, QRectF frame);
    // The built-in animations stand at (24, 272).
    static std::shared_ptr<NAnim> AnimWithPicture(const telvaro::ui::skin::SkinPicture& image);
    // The frame in the coordinates of a widget `containerHeight` high.
    QRect WidgetRect(int containerHeight) const;
};

namespace telvaro::ui::skin {

// One element as the skin will place it.
struct Placement {
    const Element* element = nullptr;
    double x = 0, y = 0;
    int angle = 0;
    double width = 0, height = 0;  // text and animation rows
    QColor colour;                 // text rows
    QString font;
    double fontSize = 12.0;
    SkinPicture picture, alternate;  // image rows
    QString pictureName, alternateName;
};

struct LoadedSkin {
    fs::path folder;
    // Every picture, by its name in the folder ("lines/L1S4.gif").
    std::map<QString, SkinPicture> pictures;
    std::map<QString, std::shared_ptr<const NAnim>> animations;
    // The elements in the order they are applied, and the tags of those placed.
    std::vector<Placement> plan;
    std::set<int> placed;
};

struct SkinLoadFailure {
    enum Kind { Image, Config } kind = Image;
    // For a picture: its name, or "lines" for a line button's.
    QString blame;
};

// The pictures a line button shows now (name and pressed name, "L2S4" and "L2S3x"), by tag: the
// skin keeps showing the line's state in its own pictures. A button not given shows its line's
// idle state.
using LineButtonPictures = std::map<int, std::pair<QString, QString>>;

// Reads `folder` whole; nullopt, with the reason in `failure` when given, when a picture or
// config.ini does not load. Keys config.ini lacks take their defaults, with a log line.
std::optional<LoadedSkin> LoadSkin(const fs::path& folder, const LineButtonPictures& lines,
                                   SkinLoadFailure* failure = nullptr);

}  // namespace telvaro::ui::skin
