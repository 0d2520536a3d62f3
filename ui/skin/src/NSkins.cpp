/*
 * Keeps the process's current skin and applies skins to windows. LoadSkin reads and checks a whole
 * folder first; only a successful load reaches Apply, which swaps in the pictures, animations and
 * placed tags, resizes the window, places each tagged view and brings the window up. Until a skin
 * is set, pictures come from the data root's Contents/Resources, tried as .png, .tif and then
 * .gif. generation_ rises with each Reset and Apply, and NTranspWnd compares it before reusing its
 * button pictures. Line buttons keep showing their line's state, so the picture names they show
 * now are read from the window and handed to the load.
 */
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

// While null, NTranspWnd falls back to the built-in pictures.
NSkins* gSkins = nullptr;

namespace {

// A skinned window is this much taller than its picture, transparent above it.
constexpr int kTitleSpace = 20;

// The names of the pictures a line button shows now.
std::pair<QString, QString> LineButtonNames(const QWidget* button) {
    // An NAnimButton knows its names; any other view carries them as the "pictureName" and
    // "alternateName" properties set by SetLineForButton or Apply; a null view gives two empty
    // names.
    if (auto* anim = qobject_cast<const NAnimButton*>(button)) return {anim->Name(), anim->AName()};
    if (!button) return {};
    return {button->property("pictureName").toString(),
            button->property("alternateName").toString()};
}

// The view that holds a window's tagged views.
QWidget* ContentOf(QWidget* window) {
    auto* transpWnd = qobject_cast<NTranspWnd*>(window);
    // A window that is not an NTranspWnd, or has no content yet, holds its tagged views itself.
    return transpWnd && transpWnd->ContentView() ? transpWnd->ContentView() : window;
}

skin::LineButtonPictures ShownLinePictures(QWidget* content) {
    skin::LineButtonPictures shown;
    if (!content) return shown;
    // Every line-button tag of both element lists gets an entry; a tag with no view in the window
    // gets two empty names.
    for (auto elements : {skin::Elements(), skin::OptionalElements()})
        for (const skin::Element& e : elements)
            if (skin::IsLineButtonTag(e.tag))
                shown[e.tag] = LineButtonNames(skin::FindViewWithTag(content, e.tag));
    return shown;
}

QPixmap Turned(const QImage& image, int angle) {
    QPixmap pm = QPixmap::fromImage(image);
    // Skin angles turn counter-clockwise, as in its bottom-left coordinates.
    return angle == 0 ? pm : pm.transformed(QTransform().rotate(-angle), Qt::SmoothTransformation);
}

}  // namespace

void NSkins::InstallSkinInBackground(const fs::path& folder, QObject* receiver,
                                     std::function<void(int)> done) {
    // The folder is captured by value for the background copy; done receives InstallSkin's
    // InstallResult code.
    telvaro::platform::RunInBackground(
        receiver, [folder] { return skin::InstallSkin(folder); }, std::move(done));
}

NSkins::NSkins() = default;

NSkins::~NSkins() {
    Reset();
}

void NSkins::Reset() {
    // Raising the generation makes NTranspWnd rebuild its button pictures on its next showing.
    ++generation_;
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
    // Only direct children of the content are searched, and the first picture view found is
    // returned.
    for (QObject* child : content->children())
        if (auto* view = qobject_cast<NTranspView*>(child)) return view;
    return nullptr;
}

QString NSkins::BundleImagePath(const QString& name) {
    const fs::path& root = telvaro::paths::DataRoot();
    // A name IsValidSkinName refuses, or an unset data root, gives an empty path.
    if (root.empty() || !skin::IsValidSkinName(name)) return {};
    fs::path resources = root / "Contents" / "Resources";
    // The first extension found wins: with both "window.png" and "window.tif" present, the PNG is
    // used.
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
    // Built-in pictures pass the same size and header checks as skin files; a picture that fails
    // stays null.
    skin::LoadSkinPicture(file.parent_path(), QString::fromStdString(file.filename().string()),
                          &picture);
    return picture;
}

const SkinPicture* NSkins::Picture(const QString& relative) const {
    auto it = pictures_.find(relative);
    // The pointer holds only until the next Apply or Reset replaces the map.
    return it == pictures_.end() ? nullptr : &it->second;
}

QImage NSkins::WindowImage() const {
    // The name is set only by Apply, so before any skin the built-in "window" picture is read from
    // disk on every call.
    if (const SkinPicture* p = iWindowImageName.empty() ? nullptr : Picture("window.tif"))
        return p->image;
    return BundleImage("window").image;
}

QImage NSkins::Window2Image() const {
    if (const SkinPicture* p = iWindow2ImageName.empty() ? nullptr : Picture("window2.tif"))
        return p->image;
    return BundleImage("window2").image;
}

// With a skin, both are full paths in its "lines" folder, the pressed one always ".tif"; without,
// built-in paths, each empty when no file matches.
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
        // A picture the loaded skin lacks becomes a null picture rather than an error.
        picture = a ? *a : SkinPicture{};
        pressed = b ? *b : SkinPicture{};
    } else {
        picture = BundleImage(names->picture);
        pressed = BundleImage(names->pressed);
    }
    auto [path, pressedPath] = LinePicturePaths(line, state);
    if (auto* anim = qobject_cast<NAnimButton*>(button)) {
        // Without a built-in file the bare name stands in, so the button still reports "L2S4" to
        // ShownLinePictures.
        anim->SetImage(picture, path.isEmpty() ? names->picture : path);
        anim->SetAlternateImage(pressed, pressedPath.isEmpty() ? names->pressed : pressedPath);
        return;
    }
    // Views other than NAnimButton take pixmaps, and their names go into properties that
    // LineButtonNames reads back.
    skin::SetViewPicture(button, QPixmap::fromImage(picture.image));
    skin::SetViewAlternatePicture(button, QPixmap::fromImage(pressed.image));
    button->setProperty("pictureName", names->picture);
    button->setProperty("alternateName", names->pressed);
}

std::shared_ptr<const NAnim> NSkins::Animation(const QString& name) const {
    // With a skin only the animations loaded with it are known and an unknown name gives null;
    // without one, the built-in picture is wrapped each call.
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
    // chopped(4) drops ".tif", so "close_over.tif" becomes "close_over" and BundleImage tries its
    // three extensions.
    return QPixmap::fromImage(BundleImage(file.chopped(4)).image);
}

int NSkins::ChangeSkinFor(QWidget* window, const QString& name) {
    fs::path folder = skin::SkinFolder(name);
    // The missing skin is blamed on "window.tif", the first picture a caller would report.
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
    skin::SkinLoadFailure failure;
    // The current line pictures are passed so the new skin loads the pictures each line button
    // shows now, not only the idle ones.
    std::optional<skin::LoadedSkin> loaded =
        skin::LoadSkin(folder, ShownLinePictures(ContentOf(window)), &failure);
    if (!loaded) {
        // A config failure leaves iFileNameCausedError as it was.
        if (failure.kind == skin::SkinLoadFailure::Config) return kConfigFailed;
        iFileNameCausedError = failure.blame;
        return kImageFailed;
    }
    Apply(window, std::move(*loaded));
    return kApplied;
}

void NSkins::Apply(QWidget* window, skin::LoadedSkin loaded) {
    // From here on the old skin's pictures, animations and placed tags are replaced together.
    ++generation_;
    const fs::path& folder = loaded.folder;
    pictures_ = std::move(loaded.pictures);
    iAnimations = std::move(loaded.animations);
    iWindow2ImageName = folder / "window2.tif";
    iWindowImageName = folder / "window.tif";
    iSkinSet = true;
    placed_ = std::move(loaded.placed);
    SetSkinPath(folder);
    iFileNameCausedError.clear();
    if (!window) return;

    auto* transpWnd = qobject_cast<NTranspWnd*>(window);
    QWidget* content = ContentOf(window);
    const QImage& picture = pictures_["window.tif"].image;
    // The window is kTitleSpace taller than its picture: a 300 by 400 "window.tif" gives a 300 by
    // 420 window.
    const int height = picture.height() + kTitleSpace;
    if (transpWnd)
        transpWnd->SetContentSize(QSize(picture.width(), height));
    else
        window->setFixedSize(picture.width(), height);
    int transViews = 0;
    // Only direct children of the content are considered; the first picture view fills the
    // content, the second keeps its own place and gets "window2.tif", and any later one is left
    // alone.
    for (QObject* child : content->children()) {
        auto* view = qobject_cast<NTranspView*>(child);
        if (!view) continue;
        // The first picture view is the window's own; a second one shows the skin's second
        // picture.
        if (transViews++ == 0) {
            view->setGeometry(content->rect());
            // SetImage reshapes the NTranspWnd through UpdateMask.
            view->SetImage(picture);
        } else {
            view->SetImage(pictures_["window2.tif"].image);
            break;
        }
    }

    for (const skin::Placement& p : loaded.plan) {
        QWidget* view = skin::FindViewWithTag(content, p.element->tag);
        // Animations are not placed here; they stay in iAnimations for Animation() to hand out.
        if (skin::KindOf(*p.element) == skin::ElementKind::Animation) continue;
        if (!view) {
            SKIN_LOG_INFO("the window has no view tagged %d for %s", p.element->tag,
                          p.element->prefix);
            continue;
        }
        QWidget* parent = view->parentWidget();
        auto place = [&](double w, double h) {
            // The container height includes the title space, so skin coordinates count from the
            // window's bottom edge.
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
            // The point size is always set; the family only when the skin names one.
            font.setPointSizeF(p.fontSize);
            view->setFont(font);
            // A form's style sheet outranks palette and font; the view's own sheet outranks it.
            QString sheet = QStringLiteral("color: rgba(%1, %2, %3, %4); font-size: %5pt;")
                                .arg(p.colour.red())
                                .arg(p.colour.green())
                                .arg(p.colour.blue())
                                .arg(p.colour.alpha())
                                .arg(p.fontSize);
            // The colour keeps its alpha in the sheet, so a translucent text colour stays
            // translucent.
            if (!p.font.isEmpty()) sheet += QStringLiteral(" font-family: \"%1\";").arg(p.font);
            view->setStyleSheet(sheet);
            view->update();
            continue;
        }
        // The view is sized by the turned picture, so a 90 degree turn swaps the frame's width and
        // height.
        QPixmap normal = Turned(p.picture.image, p.angle);
        place(normal.width(), normal.height());
        // A line button takes the unturned SkinPicture, keeping its GIF bytes to play, and full
        // paths that it cuts to base names.
        if (auto* line = qobject_cast<NAnimButton*>(view)) {
            line->SetImage(p.picture,
                           QString::fromStdString((folder / p.pictureName.toStdString()).string()));
            line->SetAlternateImage(
                p.alternate,
                QString::fromStdString((folder / p.alternateName.toStdString()).string()));
        } else {
            skin::SetViewPicture(view, normal);
            skin::SetViewAlternatePicture(view, Turned(p.alternate.image, p.angle));
            // Plain views on line-button tags keep the base names, so the next skin load reads
            // what they show.
            if (skin::IsLineButtonTag(p.element->tag)) {
                view->setProperty("pictureName", QFileInfo(p.pictureName).completeBaseName());
                view->setProperty("alternateName", QFileInfo(p.alternateName).completeBaseName());
            }
        }
        view->update();
    }
    content->update();
    // The mask follows the new picture, and the raised generation makes makeKeyAndOrderFront read
    // the new button pictures.
    if (transpWnd) {
        transpWnd->UpdateMask();
        transpWnd->makeKeyAndOrderFront();
    } else {
        window->show();
        window->raise();
        window->activateWindow();
    }
}
