#include "telvaro/ui/main/skin_look.h"

#include <QAbstractButton>
#include <QLabel>

#include "telvaro/ui/skin/NAnimButton.h"
#include "telvaro/ui/skin/NTranspWnd.h"
#include "telvaro/ui/skin/skin_files.h"
#include "telvaro/ui/skin/skin_widgets.h"

namespace telvaro::ui {

namespace fs = std::filesystem;
using skin::FindViewWithTag;
using skin::SetViewAlternatePicture;
using skin::SetViewPicture;
using skin::ShapeOf;
using skin::SkinFolder;
using skin::TagOf;

SkinLook::SkinLook() {
    gSkins = &skins_;
}

SkinLook::~SkinLook() {
    if (gSkins == &skins_) gSkins = nullptr;
}

QString SkinLook::CheckSkin(const QString& name) {
    fs::path folder = SkinFolder(name);
    if (folder.empty()) return QStringLiteral("skin \"%1\" is not installed").arg(name);
    return telvaro::ui::skin::CheckSkin(folder).value_or(QString());
}

void SkinLook::Reset() {
    skins_.Reset();
    windowHeight_ = 0;
}

int SkinLook::ChangeSkinFor(QWidget* window, const QString& name) {
    const int rc = skins_.ChangeSkinFor(window, name);
    if (rc != NSkins::kApplied || !window) return rc;
    windowHeight_ = window->height();
    // The skinned window draws and shapes itself by its picture; a plain window shows it in its
    // picture label and takes its shape here. The picture lies at the window's bottom.
    if (!qobject_cast<NTranspWnd*>(window)) {
        const QImage picture = skins_.WindowImage();
        const int top = window->height() - picture.height();
        if (auto* view = window->findChild<QLabel*>(QStringLiteral("iWindowView"))) {
            view->setGeometry(0, top, picture.width(), picture.height());
            view->setPixmap(QPixmap::fromImage(picture));
        }
        window->setMask(ShapeOf(picture).translated(0, top));
    }
    if (auto* view = window->findChild<QLabel*>(QStringLiteral("iMainView")))
        view->setPixmap(QPixmap::fromImage(skins_.Window2Image()));
    // The form's buttons and fields that the skin has no place for would lie over the skin's
    // own elements where the form put them.
    for (QWidget* view : window->findChildren<QWidget*>()) {
        const int tag = TagOf(view);
        const bool field = qobject_cast<QLabel*>(view) && tag >= 100 && tag < 200;
        if ((field || qobject_cast<QAbstractButton*>(view)) && tag != 0 && !skins_.Places(tag))
            view->hide();
    }
    // A form without pointer tracking shows its window buttons at rest: off, on while pressed.
    for (auto [tag, base] : {std::pair{98, "min"}, std::pair{99, "close"}}) {
        if (QWidget* button = FindViewWithTag(window, tag)) {
            SetViewPicture(button, skins_.NaviButton(base, 0));
            SetViewAlternatePicture(button, skins_.NaviButton(base, 2));
        }
    }
    return rc;
}

void SkinLook::SetLineForButton(NAnimButton* button, int line, int state) {
    if (!skins_.SkinSet()) return builtIn_.SetLineForButton(button, line, state);
    skins_.SetLineForButton(button, line, state);
}

std::optional<LookAnimation> SkinLook::Animation(const QString& name) {
    if (!skins_.SkinSet()) return builtIn_.Animation(name);
    std::shared_ptr<const NAnim> anim = skins_.Animation(name);
    if (!anim) return std::nullopt;
    fs::path file = skins_.SkinPath() / (name.toStdString() + ".gif");
    return LookAnimation{QString::fromStdString(file.string()), anim->WidgetRect(windowHeight_)};
}

QPixmap SkinLook::WindowImage() {
    return skins_.SkinSet() ? QPixmap::fromImage(skins_.WindowImage()) : builtIn_.WindowImage();
}

QPixmap SkinLook::Window2Image() {
    return skins_.SkinSet() ? QPixmap::fromImage(skins_.Window2Image()) : builtIn_.Window2Image();
}

}  // namespace telvaro::ui
