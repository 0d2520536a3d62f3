// The main window's look with skins: the built-in look until a skin is applied, then the skin's
// pictures, places and shape. The program hands this to NMainWnd in place of the built-in look.
#pragma once

#include "telvaro/ui/main/look.h"
#include "telvaro/ui/skin/NSkins.h"

namespace telvaro::ui {

class SkinLook : public NMainWndLook {
  public:
    SkinLook();  // becomes gSkins
    ~SkinLook() override;

    QString CheckSkin(const QString& name) override;
    void Reset() override;
    int ChangeSkinFor(QWidget* window, const QString& name) override;
    void SetLineForButton(NAnimButton* button, int line, int state) override;
    std::optional<LookAnimation> Animation(const QString& name) override;
    QPixmap WindowImage() override;
    QPixmap Window2Image() override;

    NSkins& Skins() { return skins_; }

  private:
    BuiltInLook builtIn_;
    NSkins skins_;
    int windowHeight_ = 0;
};

}  // namespace telvaro::ui
