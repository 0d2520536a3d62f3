/*
 * Implements the window kit. LoadWindowFrom reads a Designer form through Loader, which asks the
 * Makers registry for a class first and falls back to QUiLoader's own widgets. The overload taking
 * required controls loads through it, then checks the top widget's class and each tagged control,
 * and deletes the window on any miss. Controls are found by the integer "tag" property with a
 * breadth-first search, and images by trying extensions in the resources directory. SecondaryKeys
 * gives secondary windows their Escape, Ctrl+W and Return handling, while the maker registry and
 * the beep counter are the state the functions share.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QQueue>
#include <QUiLoader>

#include <atomic>

#include "telvaro/platform/log.h"
#include "telvaro/platform/paths.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/ui/common/kit.h"

namespace telvaro::ui {

namespace {

// Atomic, so reading the count from another thread is well defined.
std::atomic<int> beeps{0};

QHash<QString, WidgetMaker>& Makers() {
    // A function-local static is built on first use, so classes can be registered from any point,
    // static initializers included.
    static QHash<QString, WidgetMaker> makers;
    return makers;
}

// QUiLoader that also knows our registered classes.
class Loader : public QUiLoader {
  public:
    QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
        // A registered class name wins over the loader's own class of the same name.
        const auto it = Makers().constFind(className);
        if (it == Makers().constEnd()) return QUiLoader::createWidget(className, parent, name);
        QWidget* w = (*it)(parent, name);
        // Set here as well, so the form's object names hold whatever the maker did with the name.
        if (w != nullptr) w->setObjectName(name);
        return w;
    }
};

// The keys of a secondary window that no control of it took.
class SecondaryKeys : public QObject {
  public:
    // Parented to the window, so the filter is deleted with it.
    SecondaryKeys(QWidget* window, QAbstractButton* ok, std::function<void()> close)
        : QObject(window), window_(window), ok_(ok), close_(std::move(close)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only key presses aimed at the window itself are handled; everything else passes on.
        if (watched != window_ || event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keypad flag is dropped so that the keypad's Enter counts as a plain Enter.
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        const bool closes = (key->key() == Qt::Key_Escape && mods == Qt::NoModifier) ||
                            (key->key() == Qt::Key_W && mods == Qt::ControlModifier);
        if (closes) {
            if (close_)
                close_();
            else
                window_->close();
            // The key is consumed so that nothing else handles the close as well.
            return true;
        }
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Return is left alone when it has a modifier or there is no usable OK button: one that is
        // gone (the QPointer is then null), disabled or hidden.
        if (!enter || mods != Qt::NoModifier || !ok_ || !ok_->isEnabled() || !ok_->isVisible())
            return false;
        // A focused button takes Return for itself, as in a dialog.
        QWidget* focus = window_->focusWidget();
        if (auto* button = qobject_cast<QAbstractButton*>(focus); button && button->isEnabled()) {
            button->click();
            return true;
        }
        ok_->click();
        return true;
    }

  private:
    QWidget* window_;
    QPointer<QAbstractButton> ok_;
    std::function<void()> close_;
};

}  // namespace

void SetUpSecondaryWindow(QWidget* window, QAbstractButton* ok, std::function<void()> close) {
    if (window == nullptr) return;
    window->setWindowIcon(Image(QStringLiteral("telvaro")));
    // Only a push button can be marked as the window's default button.
    if (auto* push = qobject_cast<QPushButton*>(ok)) push->setDefault(true);
    window->installEventFilter(new SecondaryKeys(window, ok, std::move(close)));
}

void RegisterWidgetClass(const QString& className, WidgetMaker make) {
    // insert replaces an earlier maker of the same name.
    Makers().insert(className, std::move(make));
}

QString ResourcesDir() {
    return QString::fromStdString((paths::DataRoot() / "Contents/Resources").string());
}

QWidget* LoadWindow(const QString& name, QWidget* parent) {
    return LoadWindowFrom(ResourcesDir(), name, parent);
}

QWidget* LoadWindowFrom(const QString& dir, const QString& name, QWidget* parent) {
    // Example: name "Question" reads <dir>/Question.ui.
    QFile file(QDir(dir).filePath(name + QStringLiteral(".ui")));
    QString reason;
    QWidget* window = nullptr;
    if (!file.open(QIODevice::ReadOnly)) {
        reason = file.errorString();
    } else {
        // Qt Designer's widget plugins (installed with Qt's development packages, the web
        // engine's among them) would be loaded by the loader's constructor at the first window;
        // our forms use none of them.
        const QStringList libraryPaths = QCoreApplication::libraryPaths();
        QCoreApplication::setLibraryPaths({});
        Loader loader;
        // The paths are restored right after the constructor, so the rest of the application still
        // finds its plugins.
        QCoreApplication::setLibraryPaths(libraryPaths);
        // Relative paths inside the form, such as icons, resolve against `dir`.
        loader.setWorkingDirectory(QDir(dir));
        window = loader.load(&file, parent);
        if (window == nullptr) reason = loader.errorString();
    }
    // Both failures, an unreadable file and a form the loader rejects, end here with the reason
    // logged and one beep.
    if (window == nullptr) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                             "Failed to load %s.ui: %s", qUtf8Printable(name),
                             qUtf8Printable(reason));
        Beep();
    }
    return window;
}

QWidget* LoadWindowFrom(const QString& dir, const QString& name,
                        std::initializer_list<RequiredControl> controls, const QMetaObject& top) {
    // Loaded without a parent, so deleting it below frees everything that was loaded.
    QWidget* window = LoadWindowFrom(dir, name);
    if (window == nullptr) return nullptr;
    // The top class is checked first, then each control in the order given, stopping at the first
    // miss. A missing tag gives null, which cast also turns into null.
    bool complete = top.cast(window) != nullptr;
    for (const RequiredControl& control : controls) {
        if (!complete) break;
        complete = control.type->cast(ViewWithTag(window, control.tag)) != nullptr;
    }
    if (complete) return window;
    telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                         "Failed to load %s.ui: controls are missing", qUtf8Printable(name));
    Beep();
    delete window;
    return nullptr;
}

void Present(QWidget* window) {
    if (window == nullptr) return;
    window->show();
    // Shown first, then raised and given activation, in that order.
    window->raise();
    window->activateWindow();
}

int Tag(const QObject* object) {
    if (object == nullptr) return 0;
    bool ok = false;
    // A missing or non-numeric property fails the conversion and counts as 0.
    const int tag = object->property("tag").toInt(&ok);
    return ok ? tag : 0;
}

QWidget* ViewWithTag(QWidget* root, int tag) {
    if (root == nullptr) return nullptr;
    QQueue<QWidget*> queue;
    queue.enqueue(root);
    while (!queue.isEmpty()) {
        QWidget* w = queue.dequeue();
        // Breadth first, so a shallower match wins over a deeper one. With tag 0 any untagged
        // widget matches, the root itself when it has no tag.
        if (Tag(w) == tag) return w;
        for (QObject* child : w->children())
            if (child->isWidgetType()) queue.enqueue(static_cast<QWidget*>(child));
    }
    return nullptr;
}

QString ImagePath(const QString& name) {
    // Names with a slash are refused, so only files directly in the resources directory are found;
    // ".tiff" is tried after ".tif".
    if (name.isEmpty() || name.contains(u'/')) return {};
    const QDir dir(ResourcesDir());
    for (const char* ext : {".png", ".gif", ".tif", ".tiff", ".jpg"}) {
        const QString path = dir.filePath(name + QLatin1String(ext));
        if (QFileInfo::exists(path)) return path;
    }
    return {};
}

QPixmap Image(const QString& name) {
    const QString path = ImagePath(name);
    return path.isEmpty() ? QPixmap() : QPixmap(path);
}

void Beep() {
    // Counted before the sound, so the count rises even where no sound plays.
    ++beeps;
    QApplication::beep();
}

int Beeps() {
    return beeps;
}

void SetPushButtonTextRes(QAbstractButton* button, const QString& key) {
    if (button != nullptr) button->setText(strings::Localized(key));
}

void SetStaticTextFromResource(QWidget* field, const QString& key) {
    if (auto* label = qobject_cast<QLabel*>(field)) {
        // A table text is our own, but it is still shown as written.
        label->setTextFormat(Qt::PlainText);
        label->setText(strings::Localized(key));
    } else if (auto* line = qobject_cast<QLineEdit*>(field)) {
        line->setText(strings::Localized(key));
    } else if (auto* button = qobject_cast<QAbstractButton*>(field)) {
        button->setText(strings::Localized(key));
    }
}

void StartProgress(QProgressBar* bar) {
    if (bar == nullptr) return;
    // Rewound to the minimum before it is shown; a bar whose minimum and maximum are both 0 shows
    // Qt's busy animation instead of a value.
    bar->setValue(bar->minimum());
    bar->show();
}

void StopProgress(QProgressBar* bar) {
    if (bar != nullptr) bar->hide();
}

}  // namespace telvaro::ui
