// What the main window asks of the skin manager. The built-in look answers from the pictures in
// the resources; the skin engine takes its place by implementing the same interface.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QString>

#include <optional>

class NAnimButton;
class QWidget;

namespace telvaro::ui {

// An animation of the status area: its picture file and where it stands in the window.
struct LookAnimation {
    QString path;
    QRect frame;
};

class NMainWndLook {
  public:
    virtual ~NMainWndLook() = default;
    // Empty when skin `name` may be applied at start-up, else why it may not.
    virtual QString CheckSkin(const QString& name) = 0;
    // Back to the built-in look (before the window is reloaded).
    virtual void Reset() = 0;
    // Applies skin `name` to the main window: 0 when it was applied.
    virtual int ChangeSkinFor(QWidget* window, const QString& name) = 0;
    // The pictures of line button `line` (1..5) for a line state.
    virtual void SetLineForButton(NAnimButton* button, int line, int state) = 0;
    virtual std::optional<LookAnimation> Animation(const QString& name) = 0;
    // The pictures of the window and of its screen.
    virtual QPixmap WindowImage() = 0;
    virtual QPixmap Window2Image() = 0;
};

// The look of the resources alone: no skin is ever applied.
class BuiltInLook : public NMainWndLook {
  public:
    QString CheckSkin(const QString& name) override;
    void Reset() override {}
    int ChangeSkinFor(QWidget* window, const QString& name) override;
    void SetLineForButton(NAnimButton* button, int line, int state) override;
    std::optional<LookAnimation> Animation(const QString& name) override;
    QPixmap WindowImage() override;
    QPixmap Window2Image() override;

    // The picture numbers of a line state: the normal and the pressed one ("L<l>S<n>",
    // "L<l>S<k>x"); {1, 1} for a state out of range.
    static std::pair<int, int> LinePictures(int state);
};

}  // namespace telvaro::ui
