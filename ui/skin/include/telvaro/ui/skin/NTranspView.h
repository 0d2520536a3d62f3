// The picture behind a skinned window: drawn from the view's bottom-left corner, transparent
// around it. The first such view of a window's content gives the window its shape.
#pragma once

#include <QImage>
#include <QWidget>

class NTranspView : public QWidget {
    Q_OBJECT
  public:
    explicit NTranspView(QWidget* parent = nullptr);

    void SetImage(const QImage& image);
    const QImage& Image() const { return iWindowImage; }
    // Where the picture lies in the view (its bottom-left corner is the view's).
    QRect ImageRect() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage iWindowImage;
};
