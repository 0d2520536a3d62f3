/*
 * A line button that paints its current picture itself, plays a GIF's frames when it has more than
 * one, and shows its pressed picture while held. Presses and releases reach PressAt and ReleaseAt
 * in parent coordinates, either from its own mouse events or from NTranspWnd, which forwards
 * clicks in the strip just above the button. A release inside the hit area tells the delegate the
 * line number, which is the view's tag less 40.
 */
#include "telvaro/ui/skin/NAnimButton.h"

#include <QBuffer>
#include <QFileInfo>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>

#include "telvaro/ui/skin/skin_widgets.h"

namespace {

// Only the name is kept, without folder or last extension: "/skins/a/lines/L2S4.gif" and "L2S4"
// both give "L2S4", so ShownLinePictures reads the same names whichever was passed.
QString BaseName(const QString& nameOrPath) {
    return QFileInfo(nameOrPath).completeBaseName();
}

}  // namespace

NAnimButton::NAnimButton(QWidget* parent) : QWidget(parent) {}

NAnimButton::~NAnimButton() = default;

void NAnimButton::SetImage(const SkinPicture& image, const QString& nameOrPath) {
    iImage = image;
    iName = BaseName(nameOrPath);
    Show(iImage);
}

void NAnimButton::SetAlternateImage(const SkinPicture& image, const QString& nameOrPath) {
    iAlternateImage = image;
    iAName = BaseName(nameOrPath);
}

int NAnimButton::Line() const {
    return telvaro::ui::skin::TagOf(this) - 40;
}

QRect NAnimButton::HitArea() const {
    // The button's geometry in its parent's coordinates, stretched kHitSlack pixels upward so that
    // a press just above the button still counts.
    return geometry().adjusted(0, -kHitSlack, 0, 0);
}

void NAnimButton::PressAt(QPoint inParent) {
    // A press outside the hit area leaves pressed_ false, so the matching release does nothing.
    if (!HitArea().contains(inParent)) return;
    pressed_ = true;
    Show(iAlternateImage);
}

void NAnimButton::ReleaseAt(QPoint inParent) {
    if (!pressed_) return;
    pressed_ = false;
    // Released anywhere, the button looks released again; only inside does it count.
    Show(iImage);
    // The picture changes back before the delegate hears, so a delegate that sets a new line
    // picture is not overwritten.
    if (HitArea().contains(inParent) && iDelegate) iDelegate->AnimButtonPressed(Line());
}

QSize NAnimButton::sizeHint() const {
    // 20 by 20 until a picture has been shown.
    return shown_.isNull() ? QSize(20, 20) : shown_.size();
}

void NAnimButton::Show(const SkinPicture& picture) {
    // Compared by address, so only the member iAlternateImage counts as the pressed picture, not
    // an equal copy of it.
    showsAlternate_ = &picture == &iAlternateImage;
    if (movie_) {
        // The movie reads from the buffer, so it is stopped and deleted before the buffer it
        // reads.
        movie_->stop();
        delete movie_;
        delete movieData_;
        movie_ = nullptr;
        movieData_ = nullptr;
    }
    shown_ = picture.image;
    if (!picture.gif.isEmpty()) {
        movieData_ = new QBuffer(this);
        movieData_->setData(picture.gif);
        movieData_->open(QIODevice::ReadOnly);
        movie_ = new QMovie(movieData_, QByteArray(), this);
        // An invalid GIF or one with a single frame keeps the still decoded image in shown_; only
        // a movie that may have more frames is started and repaints on each frame.
        if (movie_->isValid() && movie_->frameCount() != 1) {
            connect(movie_, &QMovie::frameChanged, this, [this] {
                shown_ = movie_->currentImage();
                update();
            });
            movie_->start();
        }
    }
    update();
}

void NAnimButton::paintEvent(QPaintEvent*) {
    if (shown_.isNull()) return;
    QPainter p(this);
    p.drawImage(0, 0, shown_);
}

void NAnimButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // HitArea is in parent coordinates, so the press point is mapped there first.
    PressAt(mapToParent(event->position().toPoint()));
    event->accept();
}

void NAnimButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    ReleaseAt(mapToParent(event->position().toPoint()));
    event->accept();
}

void NAnimButton::mouseMoveEvent(QMouseEvent* event) {
    event->accept();  // a press on a line button never drags the window
}
