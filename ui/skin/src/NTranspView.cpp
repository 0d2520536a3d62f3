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
    return QRect(0, height() - iWindowImage.height(), iWindowImage.width(),
                 iWindowImage.height());
}

void NTranspView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (!iWindowImage.isNull()) p.drawImage(ImageRect().topLeft(), iWindowImage);
}
