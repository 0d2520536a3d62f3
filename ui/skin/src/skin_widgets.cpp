/*
 * Puts skin pictures onto widgets of several kinds, finds widgets by their integer "tag" property,
 * cuts window shapes from a picture's alpha, plays animations, and creates the skin's own widget
 * classes by name. Plain Qt buttons get a ButtonPictures helper as a named child object. It
 * listens to press, release and toggle and swaps the icon between the normal and alternate
 * pixmaps. Pictures may arrive in either order, because each setter redraws at once from the
 * button's current state.
 */
#include "telvaro/ui/skin/skin_widgets.h"

#include <QAbstractButton>
#include <QBitmap>
#include <QBuffer>
#include <QLabel>
#include <QMovie>

#include "telvaro/ui/skin/NAnimButton.h"
#include "telvaro/ui/skin/NSkins.h"
#include "telvaro/ui/skin/NSlider.h"
#include "telvaro/ui/skin/NTranspView.h"

namespace telvaro::ui::skin {

namespace {

// A plain button shows its alternate picture while held down, and while it is on (checked).
class ButtonPictures : public QObject {
  public:
    explicit ButtonPictures(QAbstractButton* button) : QObject(button), button_(button) {
        setObjectName("telvaroSkinPictures");
        connect(button, &QAbstractButton::pressed, this, [this] { Show(true); });
        connect(button, &QAbstractButton::released, this, [this] { Show(false); });
        // A toggle is not a press, so the current down state is passed. Show itself adds the
        // checked state.
        connect(button, &QAbstractButton::toggled, this, [this] { Show(button_->isDown()); });
    }
    // Reuses the helper found by its object name, so repeated calls never stack signal
    // connections. A new helper is parented to the button and dies with it.
    static ButtonPictures* Of(QAbstractButton* button) {
        auto* p =
            button->findChild<ButtonPictures*>("telvaroSkinPictures", Qt::FindDirectChildrenOnly);
        return p ? p : new ButtonPictures(button);
    }
    void SetNormal(const QPixmap& pm) {
        normal_ = pm;
        Show(button_->isDown());
    }
    void SetAlternate(const QPixmap& pm) {
        alternate_ = pm;
        Show(button_->isDown());
    }

  private:
    void Show(bool down) {
        const bool on = down || button_->isChecked();
        // With no alternate set, the normal pixmap shows even while the button is held or checked.
        const QPixmap& pm = on && !alternate_.isNull() ? alternate_ : normal_;
        button_->setIcon(QIcon(pm));
        // Setting the icon size to the pixmap's size keeps Qt from scaling the picture.
        button_->setIconSize(pm.size());
    }
    QAbstractButton* button_;
    QPixmap normal_, alternate_;
};

}  // namespace

// Searches all descendants, not only direct children, and returns the first match. Because TagOf
// gives 0 to an untagged widget, asking for tag 0 matches the first such widget.
QWidget* FindViewWithTag(QWidget* root, int tag) {
    if (!root) return nullptr;
    for (QWidget* w : root->findChildren<QWidget*>())
        if (TagOf(w) == tag) return w;
    return nullptr;
}

int TagOf(const QWidget* view) {
    bool ok = false;
    // A missing or non-numeric property fails the conversion and yields 0.
    int tag = view->property("tag").toInt(&ok);
    return ok ? tag : 0;
}

// The casts are tried in this order, and the first that matches wins. Widgets of any other kind
// are left unchanged.
void SetViewPicture(QWidget* view, const QPixmap& picture) {
    if (auto* b = qobject_cast<NAnimButton*>(view)) {
        b->SetImage(SkinPicture{picture.toImage(), {}}, b->Name());
    } else if (auto* t = qobject_cast<NTranspView*>(view)) {
        t->SetImage(picture.toImage());
    } else if (auto* l = qobject_cast<QLabel*>(view)) {
        l->setPixmap(picture);
    } else if (auto* button = qobject_cast<QAbstractButton*>(view)) {
        // Clearing the text and the frame styling leaves only the icon that ButtonPictures sets.
        button->setText(QString());
        button->setStyleSheet("border: none; padding: 0; margin: 0; background: transparent;");
        ButtonPictures::Of(button)->SetNormal(picture);
    }
}

void SetViewAlternatePicture(QWidget* view, const QPixmap& picture) {
    if (auto* b = qobject_cast<NAnimButton*>(view))
        b->SetAlternateImage(SkinPicture{picture.toImage(), {}}, b->AName());
    else if (auto* button = qobject_cast<QAbstractButton*>(view))
        ButtonPictures::Of(button)->SetAlternate(picture);
}

QRegion ShapeOf(const QImage& picture) {
    if (picture.isNull()) return {};
    // Alpha below one half is outside: the picture's soft edges stay inside the shape.
    QImage alpha = picture.createAlphaMask(Qt::MonoOnly | Qt::ThresholdDither |
                                           Qt::ThresholdAlphaDither | Qt::AvoidDither);
    return QRegion(QBitmap::fromImage(alpha));
}

void ShowAnimation(QLabel* label, const NAnim& anim) {
    // Detaches and deletes the label's previous movie before showing anything new.
    if (QMovie* old = label->movie()) {
        label->setMovie(nullptr);
        delete old;
    }
    // GIF bytes are played from memory through a buffer. Without them, the still image is shown.
    if (!anim.iImage.gif.isEmpty()) {
        auto* data = new QBuffer(label);
        data->setData(anim.iImage.gif);
        data->open(QIODevice::ReadOnly);
        auto* movie = new QMovie(data, QByteArray(), label);
        // The buffer is parented to the label but is also dropped as soon as its movie is
        // destroyed, so replacing the movie frees both.
        QObject::connect(movie, &QObject::destroyed, data, &QObject::deleteLater);
        label->setMovie(movie);
        movie->start();
    } else {
        label->setPixmap(QPixmap::fromImage(anim.iImage.image));
    }
}

// Unknown class names give nullptr, and only a created widget gets the name.
QWidget* CreateSkinWidget(const QString& className, QWidget* parent, const QString& name) {
    QWidget* w = nullptr;
    if (className == QLatin1String("NTranspView"))
        w = new NTranspView(parent);
    else if (className == QLatin1String("NAnimButton"))
        w = new NAnimButton(parent);
    else if (className == QLatin1String("NSlider"))
        w = new NSlider(parent);
    if (w) w->setObjectName(name);
    return w;
}

}  // namespace telvaro::ui::skin
