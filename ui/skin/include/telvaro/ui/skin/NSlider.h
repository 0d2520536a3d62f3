// A slider whose knob is a picture: "suwak_l" for the slider tagged 1, "suwak_p" for the others.
#pragma once

#include <QImage>
#include <QSlider>

class NSlider : public QSlider {
    Q_OBJECT
  public:
    explicit NSlider(QWidget* parent = nullptr);

  protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    bool awake_ = false;
    QImage iKnob;
};
