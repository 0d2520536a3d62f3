// A line button: a picture that acts as a button, with a pressed picture, whose file names (less
// folder and extension) the skin engine reads back to re-image it.
#pragma once

#include <QString>
#include <QWidget>

#include <memory>

#include "telvaro/ui/skin/skin_files.h"

class QMovie;
class QBuffer;

// What the window controller implements to hear a line button: the line (1..5) pressed.
class NAnimButtonDelegate {
  public:
    virtual ~NAnimButtonDelegate() = default;
    virtual bool AnimButtonPressed(int line) = 0;
};

class NAnimButton : public QWidget {
    Q_OBJECT
  public:
    // How far above its top edge a press still counts as on the button.
    static constexpr int kHitSlack = 7;

    explicit NAnimButton(QWidget* parent = nullptr);
    ~NAnimButton() override;

    using SkinPicture = telvaro::ui::skin::SkinPicture;
    // `nameOrPath` may be a file path or a bare name; its last component less the extension
    // becomes Name() / AName().
    void SetImage(const SkinPicture& image, const QString& nameOrPath);
    void SetAlternateImage(const SkinPicture& image, const QString& nameOrPath);
    void SetDelegate(NAnimButtonDelegate* delegate) { iDelegate = delegate; }

    const SkinPicture& Image() const { return iImage; }
    const SkinPicture& AlternateImage() const { return iAlternateImage; }
    const QString& Name() const { return iName; }
    const QString& AName() const { return iAName; }
    bool ShowsAlternate() const { return showsAlternate_; }
    int Line() const;

    // The area a press counts in, in the parent's coordinates: the button and kHitSlack above.
    QRect HitArea() const;
    // Press and release at a point in the parent's coordinates.
    void PressAt(QPoint inParent);
    void ReleaseAt(QPoint inParent);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    void Show(const SkinPicture& picture);

    SkinPicture iImage;
    SkinPicture iAlternateImage;
    NAnimButtonDelegate* iDelegate = nullptr;
    QString iName;
    QString iAName;
    bool showsAlternate_ = false;
    bool pressed_ = false;
    QImage shown_;
    QMovie* movie_ = nullptr;
    QBuffer* movieData_ = nullptr;
};
