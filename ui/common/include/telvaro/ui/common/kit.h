// The kit every window is built with: a window is a Qt Designer file loaded by its logical name
// from <data root>/Contents/Resources, and its controls are found by the int property "tag".
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QString>

#include <functional>
#include <initializer_list>

class QAbstractButton;
class QProgressBar;
class QWidget;

namespace telvaro::ui {

// <data root>/Contents/Resources.
QString ResourcesDir();

// Loads <ResourcesDir>/<name>.ui (or <dir>/<name>.ui) with `parent`. When that fails it logs
// "Failed to load <name>.ui" with the reason, beeps and gives null; nothing else happens.
QWidget* LoadWindow(const QString& name, QWidget* parent = nullptr);
QWidget* LoadWindowFrom(const QString& dir, const QString& name, QWidget* parent = nullptr);

// A control a window cannot work without: the widget tagged `tag`, a `type` or one derived from it.
struct RequiredControl {
    int tag;
    const QMetaObject* type;
};
template <class T = QWidget>
RequiredControl Required(int tag) {
    return {tag, &T::staticMetaObject};
}

// Loads a window that cannot work without `controls`, and whose top widget must be a `top`. When
// one is missing or of another class it logs "Failed to load <name>.ui: controls are missing",
// beeps, deletes what was loaded and gives null, so the caller's members stay unset.
QWidget* LoadWindowFrom(const QString& dir, const QString& name,
                        std::initializer_list<RequiredControl> controls,
                        const QMetaObject& top = QWidget::staticMetaObject);
template <class W = QWidget>
W* LoadWindow(const QString& name, std::initializer_list<RequiredControl> controls) {
    return static_cast<W*>(LoadWindowFrom(ResourcesDir(), name, controls, W::staticMetaObject));
}

// Brings a window to the user: shown, above the others, and given the keyboard. Null is ignored.
void Present(QWidget* window);

// Widget classes of our own that window files may name (a skinned window, an animated button):
// the loader makes them with `make`. A class registered again replaces the earlier maker.
using WidgetMaker = std::function<QWidget*(QWidget* parent, const QString& objectName)>;
void RegisterWidgetClass(const QString& className, WidgetMaker make);

// The tag of a widget: its "tag" property, or 0 when it has none.
int Tag(const QObject* object);
// The first widget under `root` (itself included, breadth first) whose tag is `tag`; null when
// none.
QWidget* ViewWithTag(QWidget* root, int tag);
template <class T>
T* ViewWithTag(QWidget* root, int tag) {
    return qobject_cast<T*>(ViewWithTag(root, tag));
}

// A picture of the resources by name without extension (png, gif, tif, jpg are tried in that
// order); the path is empty and the pixmap null when there is none.
QString ImagePath(const QString& name);
QPixmap Image(const QString& name);

// A window besides the main one: it carries the program's icon, Escape and Ctrl+W close it (by
// `close` when given, else as its close button does), and Return presses `ok` unless the focus
// takes Return itself (a text box, another button). `ok` may be null.
void SetUpSecondaryWindow(QWidget* window, QAbstractButton* ok = nullptr,
                          std::function<void()> close = {});

// The alert sound. Beeps() counts them, so tests can see one happen without a speaker.
void Beep();
int Beeps();

// Texts from the string table (an empty text for a missing key).
void SetPushButtonTextRes(QAbstractButton* button, const QString& key);
// `field`: a QLabel, QLineEdit or QAbstractButton; anything else is left alone.
void SetStaticTextFromResource(QWidget* field, const QString& key);

// A progress bar rewound and shown (a bar with an empty range shows as busy), or hidden.
void StartProgress(QProgressBar* bar);
void StopProgress(QProgressBar* bar);

// A sheet: a dialog that is modal to its window only. Every button with a tag inside it ends the
// sheet with that tag as its return code (ButtonPressed); Escape or closing it ends it with 0.
// `end` then runs once, after the sheet is hidden; the sheet deletes itself afterwards.
class NSheet : public QDialog {
    Q_OBJECT
  public:
    // Wraps `content` (for example a window loaded with LoadWindow) as the sheet's only child.
    NSheet(QWidget* content, QWidget* window);
    // Loads the logical window `name` into a new sheet; null when it does not load.
    static NSheet* Load(const QString& name, QWidget* window);

    QWidget* Content() const { return content_; }
    void Begin(std::function<void(int returnCode)> end);
    void ButtonPressed(QAbstractButton* sender);

  protected:
    void done(int returnCode) override;

  private:
    QWidget* content_;
    std::function<void(int)> end_;
};

}  // namespace telvaro::ui
