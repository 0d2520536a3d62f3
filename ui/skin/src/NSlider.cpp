/*
 * A horizontal slider that draws the style's groove and, where the style would put the handle, a
 * built-in knob picture centred on the handle's rectangle; with no knob picture it paints as a
 * plain slider.
 */
#include "telvaro/ui/skin/NSlider.h"

#include <QPainter>
#include <QStyleOptionSlider>

#include "telvaro/ui/skin/NSkins.h"
#include "telvaro/ui/skin/skin_widgets.h"

NSlider::NSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

void NSlider::showEvent(QShowEvent* event) {
    // The tag comes from the form after construction, so the knob is chosen on first showing.
    if (!awake_) {
        awake_ = true;
        // Tag 1 is the left slider: knob "suwak_l" and value 50 of 0 to 100; any other tag gets
        // "suwak_p" and 80.
        bool left = telvaro::ui::skin::TagOf(this) == 1;
        iKnob = NSkins::BundleImage(left ? "suwak_l" : "suwak_p").image;
        setRange(0, 100);
        setValue(left ? 50 : 80);
    }
    QSlider::showEvent(event);
}

void NSlider::paintEvent(QPaintEvent* event) {
    if (iKnob.isNull()) return QSlider::paintEvent(event);
    QPainter p(this);
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    opt.subControls = QStyle::SC_SliderGroove;
    style()->drawComplexControl(QStyle::CC_Slider, &opt, &p, this);
    QRect handle = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    QImage knob = iKnob;
    p.drawImage(handle.center() - QPoint(knob.width() / 2, knob.height() / 2), knob);
}
