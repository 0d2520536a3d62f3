// Helpers shared by the skinned window, the skin engine and the window that hosts them: finding a
// view by its "tag" property, giving any view a picture, and making the skin classes by name.
#pragma once

#include <QPixmap>
#include <QRegion>
#include <QString>

class QLabel;
class QWidget;
struct NAnim;

namespace telvaro::ui::skin {

// The first widget under `root` (depth first, `root` excluded) whose "tag" property is `tag`.
QWidget* FindViewWithTag(QWidget* root, int tag);
int TagOf(const QWidget* view);

// Gives a view its picture: a QLabel shows it, a button shows it as a frameless icon of the
// picture's size, an NAnimButton or NTranspView takes it as its image. The alternate picture is
// what a button shows while it is held down.
void SetViewPicture(QWidget* view, const QPixmap& picture);
void SetViewAlternatePicture(QWidget* view, const QPixmap& picture);

// The shape of a picture: where its alpha is at least one half.
QRegion ShapeOf(const QImage& picture);

// Shows an animation in a label: a GIF plays, any other picture stands still.
void ShowAnimation(QLabel* label, const NAnim& anim);

// The skin's own classes for a form loader (QUiLoader::createWidget): "NTranspView",
// "NAnimButton" and "NSlider"; null for any other class name.
QWidget* CreateSkinWidget(const QString& className, QWidget* parent, const QString& name);

}  // namespace telvaro::ui::skin
