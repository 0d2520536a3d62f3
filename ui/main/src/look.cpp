/*
 * BuiltInLook gives the main window its appearance without a skin engine. Each line state maps to
 * a fixed pair of picture numbers, and line buttons are drawn by one NSkins instance that holds no
 * skin. Animations come from ImagePath and all share one fixed frame, and window pictures are
 * looked up by name. Skin checks always answer with a message naming the skin.
 */
#include "telvaro/ui/main/look.h"

#include "telvaro/engine/sip/calltable.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/skin/NAnimButton.h"
#include "telvaro/ui/skin/NSkins.h"

namespace telvaro::ui {

namespace {

// Where the built-in animations stand: the right of the screen, beside the caller's name.
constexpr QRect kAnimationFrame(184, 112, 48, 48);

}  // namespace

// Any state not listed, LINE_OFF among them, gets {1, 1}.
std::pair<int, int> BuiltInLook::LinePictures(int state) {
    switch (state) {
        case LINE_ACTIVE:
            return {2, 2};
        case LINE_HOLDED:
            return {3, 3};
        case LINE_RINGING:
            return {4, 3};
        case LINE_CALLING:
            return {5, 2};
        case LINE_ON:
            return {6, 6};
        default:
            return {1, 1};
    }
}

QString BuiltInLook::CheckSkin(const QString& name) {
    return QStringLiteral("no skin engine for \"%1\"").arg(name);
}

int BuiltInLook::ChangeSkinFor(QWidget*, const QString&) {
    return 2;
}

void BuiltInLook::SetLineForButton(NAnimButton* button, int line, int state) {
    if (button == nullptr || line < 1 || line > CALL_LINES) return;
    // A skin manager without a skin answers from the resources' pictures.
    static const NSkins bundle;
    bundle.SetLineForButton(button, line, state);
}

std::optional<LookAnimation> BuiltInLook::Animation(const QString& name) {
    const QString path = ImagePath(name);
    if (path.isEmpty()) return std::nullopt;
    return LookAnimation{path, kAnimationFrame};
}

QPixmap BuiltInLook::WindowImage() {
    return Image(QStringLiteral("window"));
}

QPixmap BuiltInLook::Window2Image() {
    return Image(QStringLiteral("window2"));
}

}  // namespace telvaro::ui
