#include "telvaro/ui/skin/NTranspView.h"

#include <QPainter>

#include "telvaro/ui/skin/NTranspWnd.h"

NTranspView::NTranspView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void NTranspView::SetImage(const QImage& image) {
    iWindowImage = image;
    update();
    if (auto* wnd = qobject_cast<NTranspWnd*>(window())) wnd->UpdateMask();
}

QRect NTranspView::ImageRect() const {
    return QRect(0, height() - iWindowImage.height(), iWindowImage.width(), iWindowImage.height());
}

void NTranspView::paintEvent(QPaintEvent*) {
    // Around the picture the view stays clear: the translucent window's backing store starts
    // out transparent, and a view inside another one shows what lies beneath.
    if (iWindowImage.isNull()) return;
    QPainter p(this);
    p.drawImage(ImageRect().topLeft(), iWindowImage);
}
