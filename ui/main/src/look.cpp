#include <QAbstractButton>
#include <QFileInfo>
#include <QMovie>
#include <QPointer>

#include "telvaro/engine/sip/calltable.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/main/look.h"

namespace telvaro::ui {

namespace {

// Where the built-in animations stand: the right of the screen, beside the caller's name.
constexpr QRect kAnimationFrame(184, 112, 48, 48);

// Keeps a button's pictures: follows the movie's frames and swaps to the pressed picture.
class ButtonPictures : public QObject {
  public:
    ButtonPictures(QAbstractButton* button, const QString& normal, const QString& pressed)
        : QObject(button), button_(button), pressed_(pressed) {
        setObjectName(QStringLiteral("telvaro-button-pictures"));
        movie_ = new QMovie(normal, QByteArray(), this);
        if (movie_->isValid() && movie_->frameCount() > 1) {
            connect(movie_, &QMovie::frameChanged, this, [this] { Show(); });
            movie_->start();
        } else {
            delete movie_;
            movie_ = nullptr;
            still_ = QPixmap(normal);
        }
        connect(button, &QAbstractButton::pressed, this, [this] { Show(); });
        connect(button, &QAbstractButton::released, this, [this] { Show(); });
        Show();
    }

  private:
    void Show() {
        if (button_ == nullptr) return;
        const QPixmap normal = movie_ != nullptr ? movie_->currentPixmap() : still_;
        button_->setIcon(button_->isDown() && !pressed_.isNull() ? pressed_ : normal);
    }
    QPointer<QAbstractButton> button_;
    QMovie* movie_ = nullptr;
    QPixmap still_;
    QPixmap pressed_;
};

}  // namespace

void SetButtonPictures(QAbstractButton* button, const QString& normal, const QString& pressed) {
    if (button == nullptr) return;
    delete button->findChild<QObject*>(QStringLiteral("telvaro-button-pictures"),
                                       Qt::FindDirectChildrenOnly);
    new ButtonPictures(button, normal, pressed);
    button->setProperty("pictureName", QFileInfo(normal).completeBaseName());
    button->setProperty("alternateName", QFileInfo(pressed).completeBaseName());
}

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

void BuiltInLook::SetLineForButton(QAbstractButton* button, int line, int state) {
    if (button == nullptr || line < 1 || line > CALL_LINES) return;
    const auto [n, k] = LinePictures(state);
    SetButtonPictures(button, ImagePath(QStringLiteral("L%1S%2").arg(line).arg(n)),
                      ImagePath(QStringLiteral("L%1S%2x").arg(line).arg(k)));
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
