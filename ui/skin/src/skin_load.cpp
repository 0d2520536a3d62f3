/*
 * Reads a skin folder into a LoadedSkin that holds every picture by its relative name, a placement
 * plan for each element, the set of placed tags and the loaded animations. LoadSkin loads
 * window.tif first, then config.ini, then the remaining required pictures and all line pictures,
 * and stops at the first failure, reporting its kind and the file it blames through the optional
 * SkinLoadFailure. Config keys that are missing only cause a warning. Each required element, plus
 * each optional element whose section has an x, becomes one Placement, built by its ElementKind
 * from values clamped to the bounds below. The NAnim helpers wrap one picture with its frame for
 * animations.
 */
#include "telvaro/ui/skin/skin_load.h"

#include "skin_log.h"

namespace fs = std::filesystem;
namespace skin = telvaro::ui::skin;
using skin::SkinPicture;

namespace {

// Sane bounds for what config.ini gives.
constexpr int kMaxCoord = 8192;
constexpr int kMaxFieldSide = 4096;
constexpr double kMinFontSize = 4.0;
constexpr double kMaxFontSize = 144.0;
constexpr int kMaxFontName = 128;

}  // namespace

// A picture that is simply absent gives nullptr with no log line; any other problem also gives
// nullptr, but with a warning.
std::shared_ptr<NAnim> NAnim::AnimWithPicturePath(const fs::path& folder, const QString& relative,
                                                  QRectF frame) {
    SkinPicture picture;
    skin::FileProblem p = skin::LoadSkinPicture(folder, relative, &picture);
    if (p != skin::FileProblem::None) {
        if (p != skin::FileProblem::Missing)
            SKIN_LOG_WARNING("animation %s: not a usable picture", qUtf8Printable(relative));
        return nullptr;
    }
    auto anim = std::make_shared<NAnim>();
    anim->iImage = picture;
    // A zero width or height means the picture's own size is used. The config default for both is
    // 0, so an animation without sizes is framed at its image size.
    if (frame.width() == 0 || frame.height() == 0) frame.setSize(picture.image.size());
    anim->iFrame = frame;
    return anim;
}

std::shared_ptr<NAnim> NAnim::AnimWithPicture(const SkinPicture& image) {
    // A null picture gives no animation. Otherwise the frame sits at a fixed origin and takes the
    // image's own size.
    if (image.isNull()) return nullptr;
    auto anim = std::make_shared<NAnim>();
    anim->iImage = image;
    anim->iFrame = QRectF(QPointF(24, 272), image.image.size());
    return anim;
}

// Converts the skin's bottom-left frame into widget coordinates, where top = containerHeight − y −
// height. For example, a frame at y 0 with height 20 in a 320-high container lands at top 300.
QRect NAnim::WidgetRect(int containerHeight) const {
    return skin::SkinRectToWidget(iFrame.x(), iFrame.y(), iFrame.width(), iFrame.height(),
                                  containerHeight);
}

namespace telvaro::ui::skin {

std::optional<LoadedSkin> LoadSkin(const fs::path& folder, const LineButtonPictures& lines,
                                   SkinLoadFailure* failure) {
    LoadedSkin loaded;
    loaded.folder = folder;
    std::map<QString, SkinPicture>& pictures = loaded.pictures;
    // Stores the kind and blame only when the caller passed a failure record. The nullopt it
    // returns becomes LoadSkin's empty result.
    auto fail = [&](SkinLoadFailure::Kind kind, const QString& blame) {
        if (failure) *failure = {kind, blame};
        return std::nullopt;
    };
    // Caches each picture under its relative name, so a later step can check `pictures.count`
    // instead of reading the file again. Returns false, with a warning, on any file problem.
    auto load = [&](const QString& relative) {
        SkinPicture picture;
        if (LoadSkinPicture(folder, relative, &picture) != FileProblem::None) {
            SKIN_LOG_WARNING("skin %s: %s does not load", folder.c_str(), qUtf8Printable(relative));
            return false;
        }
        pictures[relative] = picture;
        return true;
    };
    // window.tif is tried before config.ini, so a skin missing both is blamed on window.tif.
    if (!load("window.tif")) return fail(SkinLoadFailure::Image, "window.tif");
    std::optional<SkinConfig> config = SkinConfig::Load(folder);
    if (!config) {
        SKIN_LOG_WARNING("skin %s: config.ini does not load", folder.c_str());
        return fail(SkinLoadFailure::Config, {});
    }
    for (const char* image : RequiredImages()) {
        QString name = QString::fromLatin1(image);
        if (name.endsWith(".gif")) continue;  // animations are optional when applying
        // Skips window.tif, which is already cached. Every .gif was skipped above, so a missing
        // animation never fails the load.
        if (!pictures.count(name) && !load(name)) return fail(SkinLoadFailure::Image, name);
    }
    // A missing line picture is blamed on "lines" as a whole, not on the file.
    for (const QString& name : RequiredLinePictures())
        if (!load(name)) return fail(SkinLoadFailure::Image, "lines");

    for (const std::string& key : RequiredKeys()) {
        // A key such as "Button1:x" splits at the colon into section "Button1" and key "x". An
        // absent key is only reported, and the Int/Real/Text defaults below then apply.
        auto colon = key.find(':');
        if (!config->Has(key.substr(0, colon).c_str(), key.c_str() + colon + 1))
            SKIN_LOG_WARNING("skin %s: %s is missing; using the default", folder.c_str(),
                             key.c_str());
    }
    std::vector<const Element*> elements;
    for (const Element& e : Elements()) elements.push_back(&e);
    // Optional elements come after all required ones in the plan, so the plan's first entries
    // follow Elements() in order.
    for (const Element& e : OptionalElements())
        if (config->Has(e.prefix, "x")) elements.push_back(&e);
    for (const Element* element : elements) {
        const Element& e = *element;
        // The tag is recorded before its kind is handled, so an animation whose picture fails
        // still counts as placed.
        loaded.placed.insert(e.tag);
        Placement p;
        p.element = &e;
        p.angle = config->Int(e.prefix, "angle", 0, -360, 360);
        p.x = config->Int(e.prefix, "x", 0, -kMaxCoord, kMaxCoord);
        p.y = config->Int(e.prefix, "y", 0, -kMaxCoord, kMaxCoord);
        switch (KindOf(e)) {
            case ElementKind::Text:
                // Text fields default to 100 by 10 and opaque white. Each colour channel is
                // clamped to 0..1 before the conversion to QColor.
                p.width = config->Int(e.prefix, "width", 100, 0, kMaxFieldSide);
                p.height = config->Int(e.prefix, "height", 10, 0, kMaxFieldSide);
                p.colour = QColor::fromRgbF(float(config->Real(e.prefix, "red", 1.0, 0.0, 1.0)),
                                            float(config->Real(e.prefix, "green", 1.0, 0.0, 1.0)),
                                            float(config->Real(e.prefix, "blue", 1.0, 0.0, 1.0)),
                                            float(config->Real(e.prefix, "alpha", 1.0, 0.0, 1.0)));
                p.font = config->Text(e.prefix, "font", QString(), kMaxFontName);
                p.fontSize = config->Real(e.prefix, "fontsize", 12.0, kMinFontSize, kMaxFontSize);
                if (p.angle != 0)
                    SKIN_LOG_INFO("skin %s: %s is not turned; text fields stay upright",
                                  folder.c_str(), e.prefix);
                break;
            // The key is the image name minus its four-character extension, so "ring.gif" is
            // stored as "ring". A failed animation is simply left out.
            case ElementKind::Animation: {
                QRectF frame(p.x, p.y, config->Int(e.prefix, "width", 0, 0, kMaxFieldSide),
                             config->Int(e.prefix, "height", 0, 0, kMaxFieldSide));
                if (auto anim = NAnim::AnimWithPicturePath(folder, e.image, frame))
                    loaded.animations[QString::fromLatin1(e.image).chopped(4)] = anim;
                break;
            }
            case ElementKind::Image: {
                // The shown pair for this tag comes from `lines`. An empty or absent name falls
                // back to state 0 of line tag − 40, so tag 42 uses LinePicturesFor(2, 0).
                if (IsLineButtonTag(e.tag)) {
                    QString current, pressed;
                    if (auto shown = lines.find(e.tag); shown != lines.end())
                        std::tie(current, pressed) = shown->second;
                    if (current.isEmpty()) current = LinePicturesFor(e.tag - 40, 0)->picture;
                    if (pressed.isEmpty()) pressed = LinePicturesFor(e.tag - 40, 0)->pressed;
                    // Names ending in 4 or 5 are animated. For example, "L1S5" becomes
                    // "lines/L1S5.gif", while the pressed picture always uses .tif.
                    bool gif = current.endsWith('4') || current.endsWith('5');
                    p.pictureName = "lines/" + current + (gif ? ".gif" : ".tif");
                    p.alternateName = "lines/" + pressed + ".tif";
                } else {
                    p.pictureName = e.image;
                    p.alternateName = e.alternate;
                    // Pictures of optional elements are read once the skin places them.
                    for (const QString& name : {p.pictureName, p.alternateName})
                        if (!pictures.count(name) && !load(name))
                            return fail(SkinLoadFailure::Image, e.image);
                }
                // Line pictures were cached by the RequiredLinePictures loop. A shown name outside
                // that set is not cached, so it fails here with the blame "lines". Pointers into
                // the std::map stay valid, and the pictures are copied into the Placement.
                const SkinPicture* a =
                    pictures.count(p.pictureName) ? &pictures[p.pictureName] : nullptr;
                const SkinPicture* b =
                    pictures.count(p.alternateName) ? &pictures[p.alternateName] : nullptr;
                if (!a || !b)
                    return fail(SkinLoadFailure::Image, IsLineButtonTag(e.tag) ? "lines" : e.image);
                p.picture = *a;
                p.alternate = *b;
                break;
            }
        }
        loaded.plan.push_back(std::move(p));
    }
    return loaded;
}

}  // namespace telvaro::ui::skin
