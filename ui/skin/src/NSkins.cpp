#include "telvaro/ui/skin/NSkins.h"

#include <QFileInfo>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QTransform>

#include <set>

#include "skin_log.h"
#include "telvaro/platform/background.h"
#include "telvaro/platform/paths.h"
#include "telvaro/ui/skin/NAnimButton.h"
#include "telvaro/ui/skin/NTranspView.h"
#include "telvaro/ui/skin/NTranspWnd.h"
#include "telvaro/ui/skin/skin_widgets.h"

namespace fs = std::filesystem;
namespace skin = telvaro::ui::skin;
using skin::SkinPicture;

NSkins* gSkins = nullptr;

namespace {

// A skinned window is this much taller than its picture, transparent above it.
constexpr int kTitleSpace = 20;
// Sane bounds for what config.ini gives.
constexpr int kMaxCoord = 8192;
constexpr int kMaxFieldSide = 4096;
constexpr double kMinFontSize = 4.0;
constexpr double kMaxFontSize = 144.0;
constexpr int kMaxFontName = 128;

// One element as the skin will place it, read before anything on screen changes.
struct Placement {
    const skin::Element* element = nullptr;
    double x = 0, y = 0;
    int angle = 0;
    double width = 0, height = 0;  // text and animation rows
    QColor colour;                 // text rows
    QString font;
    double fontSize = 12.0;
    SkinPicture picture, alternate;  // image rows
    QString pictureName, alternateName;
    std::shared_ptr<NAnim> anim;
};

// The names of the pictures a line button shows now.
std::pair<QString, QString> LineButtonNames(const QWidget* button) {
    if (auto* anim = qobject_cast<const NAnimButton*>(button)) return {anim->Name(), anim->AName()};
    if (!button) return {};
    return {button->property("pictureName").toString(),
            button->property("alternateName").toString()};
}

QPixmap Turned(const QImage& image, int angle) {
    QPixmap pm = QPixmap::fromImage(image);
    // Skin angles turn counter-clockwise, as in its bottom-left coordinates.
    return angle == 0 ? pm : pm.transformed(QTransform().rotate(-angle), Qt::SmoothTransformation);
}

}  // namespace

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
    if (frame.width() == 0 || frame.height() == 0) frame.setSize(picture.image.size());
    anim->iFrame = frame;
    return anim;
}

std::shared_ptr<NAnim> NAnim::AnimWithPicture(const SkinPicture& image) {
    if (image.isNull()) return nullptr;
    auto anim = std::make_shared<NAnim>();
    anim->iImage = image;
    anim->iFrame = QRectF(QPointF(24, 272), image.image.size());
    return anim;
}

QRect NAnim::WidgetRect(int containerHeight) const {
    return skin::SkinRectToWidget(iFrame.x(), iFrame.y(), iFrame.width(), iFrame.height(),
                                  containerHeight);
}

void NSkins::InstallSkinInBackground(const fs::path& folder, QObject* receiver,
                                     std::function<void(int)> done) {
    telvaro::platform::RunInBackground(
        receiver, [folder] { return skin::InstallSkin(folder); }, std::move(done));
}

NSkins::NSkins() = default;

NSkins::~NSkins() {
    Reset();
}

void NSkins::Reset() {
    iPath.clear();
    iFileNameCausedError.clear();
    iWindowImageName.clear();
    iWindow2ImageName.clear();
    iAnimations.clear();
    pictures_.clear();
    placed_.clear();
    iSkinSet = false;
}

NTranspView* NSkins::GetTransView(QWidget* window) {
    if (!window) return nullptr;
    QWidget* content = window;
    if (auto* wnd = qobject_cast<NTranspWnd*>(window); wnd && wnd->ContentView())
        content = wnd->ContentView();
    for (QObject* child : content->children())
        if (auto* view = qobject_cast<NTranspView*>(child)) return view;
    return nullptr;
}

QString NSkins::BundleImagePath(const QString& name) {
    const fs::path& root = telvaro::paths::DataRoot();
    if (root.empty() || !skin::IsValidSkinName(name)) return {};
    fs::path resources = root / "Contents" / "Resources";
    for (const char* ext : {".png", ".tif", ".gif"}) {
        std::error_code ec;
        fs::path file = resources / (name.toStdString() + ext);
        if (fs::is_regular_file(file, ec)) return QString::fromStdString(file.string());
    }
    return {};
}

SkinPicture NSkins::BundleImage(const QString& name) {
    QString path = BundleImagePath(name);
    if (path.isEmpty()) return {};
    fs::path file = path.toStdString();
    SkinPicture picture;
    skin::LoadSkinPicture(file.parent_path(), QString::fromStdString(file.filename().string()),
                          &picture);
    return picture;
}

const SkinPicture* NSkins::Picture(const QString& relative) const {
    auto it = pictures_.find(relative);
    return it == pictures_.end() ? nullptr : &it->second;
}

QImage NSkins::WindowImage() const {
    if (const SkinPicture* p = iWindowImageName.empty() ? nullptr : Picture("window.tif"))
        return p->image;
    return BundleImage("window").image;
}

QImage NSkins::Window2Image() const {
    if (const SkinPicture* p = iWindow2ImageName.empty() ? nullptr : Picture("window2.tif"))
        return p->image;
    return BundleImage("window2").image;
}

std::pair<QString, QString> NSkins::LinePicturePaths(int line, int state) const {
    std::optional<skin::LinePictures> names = skin::LinePicturesFor(line, state);
    if (!names) return {};
    if (iSkinSet) {
        auto path = [&](const QString& file) {
            return QString::fromStdString((iPath / "lines" / file.toStdString()).string());
        };
        return {path(names->picture + names->extension), path(names->pressed + ".tif")};
    }
    return {BundleImagePath(names->picture), BundleImagePath(names->pressed)};
}

void NSkins::SetLineForButton(QWidget* button, int line, int state) const {
    std::optional<skin::LinePictures> names = skin::LinePicturesFor(line, state);
    if (!button || !names) return;
    SkinPicture picture, pressed;
    if (iSkinSet) {
        const SkinPicture* a = Picture("lines/" + names->picture + names->extension);
        const SkinPicture* b = Picture("lines/" + names->pressed + ".tif");
        picture = a ? *a : SkinPicture{};
        pressed = b ? *b : SkinPicture{};
    } else {
        picture = BundleImage(names->picture);
        pressed = BundleImage(names->pressed);
    }
    auto [path, pressedPath] = LinePicturePaths(line, state);
    if (auto* anim = qobject_cast<NAnimButton*>(button)) {
        anim->SetImage(picture, path.isEmpty() ? names->picture : path);
        anim->SetAlternateImage(pressed, pressedPath.isEmpty() ? names->pressed : pressedPath);
        return;
    }
    skin::SetViewPicture(button, QPixmap::fromImage(picture.image));
    skin::SetViewAlternatePicture(button, QPixmap::fromImage(pressed.image));
    button->setProperty("pictureName", names->picture);
    button->setProperty("alternateName", names->pressed);
}

std::shared_ptr<const NAnim> NSkins::Animation(const QString& name) const {
    if (name.isEmpty()) return nullptr;
    if (iSkinSet) {
        auto it = iAnimations.find(name);
        return it == iAnimations.end() ? nullptr : it->second;
    }
    return NAnim::AnimWithPicture(BundleImage(name));
}

QPixmap NSkins::NaviButton(const QString& base, int state) const {
    QString file = skin::NaviButtonFile(base, state);
    if (file.isEmpty()) return {};
    if (iSkinSet) {
        const SkinPicture* p = Picture(file);
        return p ? QPixmap::fromImage(p->image) : QPixmap();
    }
    return QPixmap::fromImage(BundleImage(file.chopped(4)).image);
}

int NSkins::ChangeSkinFor(QWidget* window, const QString& name) {
    fs::path folder = skin::SkinFolder(name);
    if (folder.empty()) {
        SKIN_LOG_WARNING("skin \"%s\" is not installed", qUtf8Printable(name));
        iFileNameCausedError = "window.tif";
        return kImageFailed;
    }
    return ChangeSkinFromFolder(window, folder);
}

int NSkins::ChangeSkinFromFolder(QWidget* window, const fs::path& folder) {
    // Everything is read and checked before anything changes, so a skin is applied whole or not
    // at all.
    std::map<QString, SkinPicture> pictures;
    auto load = [&](const QString& relative, const QString& blame) {
        SkinPicture picture;
        if (skin::LoadSkinPicture(folder, relative, &picture) != skin::FileProblem::None) {
            SKIN_LOG_WARNING("skin %s: %s does not load", folder.c_str(), qUtf8Printable(relative));
            iFileNameCausedError = blame;
            return false;
        }
        pictures[relative] = picture;
        return true;
    };
    if (!load("window.tif", "window.tif")) return kImageFailed;
    std::optional<skin::SkinConfig> config = skin::SkinConfig::Load(folder);
    if (!config) {
        SKIN_LOG_WARNING("skin %s: config.ini does not load", folder.c_str());
        return kConfigFailed;
    }
    for (const char* image : skin::RequiredImages()) {
        QString name = QString::fromLatin1(image);
        if (name.endsWith(".gif")) continue;  // animations are optional when applying
        if (!pictures.count(name) && !load(name, name)) return kImageFailed;
    }
    for (const QString& name : skin::RequiredLinePictures())
        if (!load(name, "lines")) return kImageFailed;

    auto* transpWnd = qobject_cast<NTranspWnd*>(window);
    QWidget* content = transpWnd && transpWnd->ContentView() ? transpWnd->ContentView() : window;
    for (const std::string& key : skin::RequiredKeys()) {
        auto colon = key.find(':');
        if (!config->Has(key.substr(0, colon).c_str(), key.c_str() + colon + 1))
            SKIN_LOG_WARNING("skin %s: %s is missing; using the default", folder.c_str(),
                             key.c_str());
    }
    const int height = pictures["window.tif"].image.height() + kTitleSpace;
    std::vector<Placement> plan;
    std::map<QString, std::shared_ptr<const NAnim>> animations;
    std::set<int> placed;
    std::vector<const skin::Element*> elements;
    for (const skin::Element& e : skin::Elements()) elements.push_back(&e);
    for (const skin::Element& e : skin::OptionalElements())
        if (config->Has(e.prefix, "x")) elements.push_back(&e);
    for (const skin::Element* element : elements) {
        const skin::Element& e = *element;
        placed.insert(e.tag);
        Placement p;
        p.element = &e;
        p.angle = config->Int(e.prefix, "angle", 0, -360, 360);
        p.x = config->Int(e.prefix, "x", 0, -kMaxCoord, kMaxCoord);
        p.y = config->Int(e.prefix, "y", 0, -kMaxCoord, kMaxCoord);
        switch (skin::KindOf(e)) {
            case skin::ElementKind::Text:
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
            case skin::ElementKind::Animation: {
                QRectF frame(p.x, p.y, config->Int(e.prefix, "width", 0, 0, kMaxFieldSide),
                             config->Int(e.prefix, "height", 0, 0, kMaxFieldSide));
                if (auto anim = NAnim::AnimWithPicturePath(folder, e.image, frame))
                    animations[QString::fromLatin1(e.image).chopped(4)] = anim;
                break;
            }
            case skin::ElementKind::Image: {
                if (skin::IsLineButtonTag(e.tag)) {
                    // A line button keeps showing its line's state, in the new skin's pictures.
                    QWidget* button = skin::FindViewWithTag(content, e.tag);
                    auto [current, pressed] = LineButtonNames(button);
                    if (current.isEmpty()) current = skin::LinePicturesFor(e.tag - 40, 0)->picture;
                    if (pressed.isEmpty()) pressed = skin::LinePicturesFor(e.tag - 40, 0)->pressed;
                    bool gif = current.endsWith('4') || current.endsWith('5');
                    p.pictureName = "lines/" + current + (gif ? ".gif" : ".tif");
                    p.alternateName = "lines/" + pressed + ".tif";
                } else {
                    p.pictureName = e.image;
                    p.alternateName = e.alternate;
                    // Pictures of optional elements are read once the skin places them.
                    for (const QString& name : {p.pictureName, p.alternateName})
                        if (!pictures.count(name) && !load(name, e.image)) return kImageFailed;
                }
                const SkinPicture* a =
                    pictures.count(p.pictureName) ? &pictures[p.pictureName] : nullptr;
                const SkinPicture* b =
                    pictures.count(p.alternateName) ? &pictures[p.alternateName] : nullptr;
                if (!a || !b) {
                    iFileNameCausedError = skin::IsLineButtonTag(e.tag) ? "lines" : e.image;
                    return kImageFailed;
                }
                p.picture = *a;
                p.alternate = *b;
                break;
            }
        }
        plan.push_back(std::move(p));
    }

    // From here on nothing can fail.
    pictures_ = std::move(pictures);
    iAnimations = std::move(animations);
    iWindow2ImageName = folder / "window2.tif";
    iWindowImageName = folder / "window.tif";
    iSkinSet = true;
    placed_ = std::move(placed);
    SetSkinPath(folder);
    iFileNameCausedError.clear();
    if (!window) return kApplied;

    const QImage& picture = pictures_["window.tif"].image;
    if (transpWnd)
        transpWnd->SetContentSize(QSize(picture.width(), height));
    else
        window->setFixedSize(picture.width(), height);
    int transViews = 0;
    for (QObject* child : content->children()) {
        auto* view = qobject_cast<NTranspView*>(child);
        if (!view) continue;
        // The first picture view is the window's own; a second one shows the skin's second
        // picture.
        if (transViews++ == 0) {
            view->setGeometry(content->rect());
            view->SetImage(picture);
        } else {
            view->SetImage(pictures_["window2.tif"].image);
            break;
        }
    }

    for (const Placement& p : plan) {
        QWidget* view = skin::FindViewWithTag(content, p.element->tag);
        if (skin::KindOf(*p.element) == skin::ElementKind::Animation) continue;
        if (!view) {
            SKIN_LOG_INFO("the window has no view tagged %d for %s", p.element->tag,
                          p.element->prefix);
            continue;
        }
        QWidget* parent = view->parentWidget();
        auto place = [&](double w, double h) {
            QRect r = skin::SkinRectToWidget(p.x, p.y, w, h, height);
            // Skin coordinates are the content's; the view may sit deeper in the form.
            if (parent && parent != content) r.moveTopLeft(parent->mapFrom(content, r.topLeft()));
            view->setGeometry(r);
        };
        if (skin::KindOf(*p.element) == skin::ElementKind::Text) {
            place(p.width, p.height);
            QPalette pal = view->palette();
            for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text})
                pal.setColor(role, p.colour);
            view->setPalette(pal);
            QFont font = view->font();
            if (!p.font.isEmpty()) font.setFamily(p.font);
            font.setPointSizeF(p.fontSize);
            view->setFont(font);
            // A form's style sheet outranks palette and font; the view's own sheet outranks it.
            QString sheet = QStringLiteral("color: rgba(%1, %2, %3, %4); font-size: %5pt;")
                                .arg(p.colour.red())
                                .arg(p.colour.green())
                                .arg(p.colour.blue())
                                .arg(p.colour.alpha())
                                .arg(p.fontSize);
            if (!p.font.isEmpty()) sheet += QStringLiteral(" font-family: \"%1\";").arg(p.font);
            view->setStyleSheet(sheet);
            view->update();
            continue;
        }
        QPixmap normal = Turned(p.picture.image, p.angle);
        place(normal.width(), normal.height());
        if (auto* line = qobject_cast<NAnimButton*>(view)) {
            line->SetImage(p.picture,
                           QString::fromStdString((folder / p.pictureName.toStdString()).string()));
            line->SetAlternateImage(
                p.alternate,
                QString::fromStdString((folder / p.alternateName.toStdString()).string()));
        } else {
            skin::SetViewPicture(view, normal);
            skin::SetViewAlternatePicture(view, Turned(p.alternate.image, p.angle));
            if (skin::IsLineButtonTag(p.element->tag)) {
                view->setProperty("pictureName", QFileInfo(p.pictureName).completeBaseName());
                view->setProperty("alternateName", QFileInfo(p.alternateName).completeBaseName());
            }
        }
        view->update();
    }
    content->update();
    if (transpWnd) {
        transpWnd->UpdateMask();
        transpWnd->makeKeyAndOrderFront();
    } else {
        window->show();
        window->raise();
        window->activateWindow();
    }
    return kApplied;
}
