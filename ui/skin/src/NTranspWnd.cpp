/*
 * A frameless translucent window filled by its content form and shaped by the alpha of the
 * content's first picture view. A left press on a line button, or on the strip above one, goes to
 * that button, and the release goes to the same button; any other press starts a drag, and a
 * release outside a line button that falls in the status rectangle tells the delegate. Typed keys
 * go to RouteKey, then to a panel button by key equivalent, then to Qt. makeKeyAndOrderFront gives
 * the close (99) and minimise (98) buttons off, over and on pictures, and this window, as their
 * event filter, swaps off and over as the pointer enters and leaves.
 */
#include "telvaro/ui/skin/NTranspWnd.h"

#include <QAbstractButton>
#include <QBitmap>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegion>
#include <QScreen>

#include <algorithm>
#include <climits>

#include "telvaro/ui/skin/NAnimButton.h"
#include "telvaro/ui/skin/NSkins.h"
#include "telvaro/ui/skin/NTranspView.h"
#include "telvaro/ui/skin/skin_files.h"
#include "telvaro/ui/skin/skin_widgets.h"

namespace skin = telvaro::ui::skin;

namespace {

constexpr int kMinimiseTag = 98;
constexpr int kCloseTag = 99;

QPixmap Navi(const QString& base, int state) {
    // Before any NSkins exists, the built-in picture of the same file without its ".tif".
    if (gSkins) return gSkins->NaviButton(base, state);
    return QPixmap::fromImage(
        NSkins::BundleImage(skin::NaviButtonFile(base, state).chopped(4)).image);
}

QPixmap Bundle(const char* name) {
    return QPixmap::fromImage(NSkins::BundleImage(QString::fromLatin1(name)).image);
}

// The panel button whose key equivalent a typed key is: the keypad's digits, "*" and "#",
// Return for call, Escape for hang-up, Backspace for clear; 0 for none.
int KeyEquivalentTag(const QKeyEvent& event, char16_t c) {
    // Return, Enter, Escape and Backspace are matched by key code before the text is looked at.
    switch (event.key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return 11;
        case Qt::Key_Escape:
            return 12;
        case Qt::Key_Backspace:
            return 13;
        default:
            break;
    }
    // Digits map to their value and "0" to 10: "7" gives tag 7.
    if (c >= u'1' && c <= u'9') return c - u'0';
    if (c == u'0') return 10;
    if (c == u'*') return 20;
    if (c == u'#') return 21;
    return 0;
}

}  // namespace

NTranspWnd::NTranspWnd(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::StrongFocus);
}

NTranspWnd::~NTranspWnd() {
    // The buttons may outlive this window, so their filters are removed and their off pictures put
    // back.
    RemoveBtnsData();
}

void NTranspWnd::SetContentView(QWidget* content) {
    // The previous content and everything in it are destroyed.
    delete content_;
    content_ = content;
    if (!content) return;
    // Parented before the picture view is made, so that the view's SetImage finds this window and
    // reshapes it.
    content->setParent(this);
    content->move(0, 0);
    // A picture view is added only when the content has none among its direct children; lower()
    // keeps it behind the form's views.
    if (!NSkins::GetTransView(this)) {
        auto* picture = new NTranspView(content);
        picture->setGeometry(content->rect());
        picture->lower();
        picture->SetImage(gSkins ? gSkins->WindowImage() : NSkins::BundleImage("window").image);
    }
    setFixedSize(content->size());
    content->show();
    UpdateMask();
}

void NTranspWnd::SetContentSize(QSize size) {
    setFixedSize(size);
    if (content_) content_->setFixedSize(size);
}

void NTranspWnd::resizeEvent(QResizeEvent* event) {
    // Keeps the content the same size as the window.
    if (content_) content_->resize(size());
    QWidget::resizeEvent(event);
}

void NTranspWnd::UpdateMask() {
    NTranspView* view = NSkins::GetTransView(this);
    // Without a picture the mask is cleared and the whole rectangle takes the mouse.
    if (!view || view->Image().isNull()) {
        clearMask();
        return;
    }
    QRegion shape = skin::ShapeOf(view->Image());
    // The shape is in picture coordinates; the picture sits at the view's bottom left, so a 300 by
    // 400 picture in a 420 high view is moved down 20, leaving the title space outside the mask.
    shape.translate(view->mapTo(this, view->ImageRect().topLeft()));
    setMask(shape);
}

void NTranspWnd::makeKeyAndOrderFront() {
    QWidget* close = skin::FindViewWithTag(content_, kCloseTag);
    QWidget* minimise = skin::FindViewWithTag(content_, kMinimiseTag);
    // Without an NSkins the generation is 0, so pictures are read once and then reused.
    const int generation = gSkins ? gSkins->Generation() : 0;
    const auto button = [](const std::optional<BtnData>& d) -> QWidget* {
        return d ? d->button.data() : nullptr;
    };
    // Every call brings the window up: reading its pictures again each time would also add new
    // entries to Qt's pixmap cache.
    if ((iMinBtnData || iCloseBtnData) && generation == btnGeneration_ &&
        button(iMinBtnData) == minimise && button(iCloseBtnData) == close) {
        for (std::optional<BtnData>* data : {&iCloseBtnData, &iMinBtnData})
            if (*data && (*data)->button) skin::SetViewPicture((*data)->button, (*data)->off);
    } else {
        RemoveBtnsData();
        btnGeneration_ = generation;
        if (minimise) {
            iMinBtnData = BtnData{minimise, Navi("min", 0), Navi("min", 1), Navi("min", 2)};
            Track(*iMinBtnData);
        }
        if (close) {
            // A window with no minimise button gets the built-in "close2" pictures whatever skin
            // is on.
            if (minimise)
                iCloseBtnData =
                    BtnData{close, Navi("close", 0), Navi("close", 1), Navi("close", 2)};
            else
                iCloseBtnData = BtnData{close, Bundle("close2_off"), Bundle("close2_over"),
                                        Bundle("close2_on")};
            Track(*iCloseBtnData);
        }
    }
    // Only a window about to appear is pulled on screen; a visible one stays where it was dragged.
    if (!isVisible()) KeepOnScreen();
    show();
    raise();
    activateWindow();
}

void NTranspWnd::KeepOnScreen() {
    QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shown) return;
    const QRect area = shown->availableGeometry();
    // As much of the window as fits, its top first: a window taller than the screen is dragged
    // up to reach the rest.
    QPoint at = pos();
    // Clamped between the area's edges: x 1800 for a 300 wide window on a 1920 wide area becomes
    // 1620; when the window is wider or taller than the area, the outer max puts its left or top
    // edge on the area's.
    at.setX(std::max(area.left(), std::min(at.x(), area.right() + 1 - width())));
    at.setY(std::max(area.top(), std::min(at.y(), area.bottom() + 1 - height())));
    if (at != pos()) move(at);
}

void NTranspWnd::Track(BtnData& data) {
    data.button->setAttribute(Qt::WA_Hover);
    // This window's eventFilter swaps the over and off pictures as the pointer enters and leaves.
    data.button->installEventFilter(this);
    skin::SetViewPicture(data.button, data.off);
    // The on picture is what the button shows while held down.
    skin::SetViewAlternatePicture(data.button, data.on);
}

void NTranspWnd::RemoveBtnsData() {
    for (std::optional<BtnData>* data : {&iCloseBtnData, &iMinBtnData}) {
        // A button already destroyed is skipped, but its entry is cleared either way.
        if (*data && (*data)->button) {
            (*data)->button->removeEventFilter(this);
            skin::SetViewPicture((*data)->button, (*data)->off);
        }
        data->reset();
    }
}

void NTranspWnd::Miniaturize() {
    // The skin's own off picture, not the built-in one, whatever skin is on.
    if (iMinBtnData && iMinBtnData->button)
        skin::SetViewPicture(iMinBtnData->button, iMinBtnData->off);
    showMinimized();
}

bool NTranspWnd::eventFilter(QObject* watched, QEvent* event) {
    for (std::optional<BtnData>* data : {&iCloseBtnData, &iMinBtnData}) {
        if (!*data || (*data)->button != watched) continue;
        // Enter and Leave only change the picture; the event still goes on to the button.
        if (event->type() == QEvent::Enter)
            skin::SetViewPicture((*data)->button, (*data)->over);
        else if (event->type() == QEvent::Leave)
            skin::SetViewPicture((*data)->button, (*data)->off);
    }
    return QWidget::eventFilter(watched, event);
}

void NTranspWnd::keyPressEvent(QKeyEvent* event) {
    // Control counts as the command key held.
    const bool command = event->modifiers() & Qt::ControlModifier;
    char16_t c = 0;
    // The arrows bring no text, so they become kUpArrowKey and kDownArrowKey for RouteKey.
    if (event->key() == Qt::Key_Up)
        c = skin::kUpArrowKey;
    else if (event->key() == Qt::Key_Down)
        c = skin::kDownArrowKey;
    else if (!event->text().isEmpty())  // dead keys and input methods may bring no text
        c = event->text().at(0).unicode();
    // Without a character or a delegate the key gets Qt's default handling.
    if (c == 0 || !delegate_) return QWidget::keyPressEvent(event);
    switch (skin::RouteKey(c, command)) {
        case skin::KeyRoute::FuncKey:
            delegate_->FuncKeyPressed(c);
            return;
        case skin::KeyRoute::Key:
            delegate_->KeyPressed(c);
            return;
        case skin::KeyRoute::Framework:
            break;
    }
    // A key equivalent clicks its button at once, so that keys typed in a row act in order.
    if (const int tag = KeyEquivalentTag(*event, c); tag != 0 && !command) {
        // With Control held no key equivalent is tried; the button must be enabled and visible,
        // otherwise Qt handles the key.
        if (auto* b = qobject_cast<QAbstractButton*>(skin::FindViewWithTag(content_, tag));
            b && b->isEnabled() && b->isVisible()) {
            b->click();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

NAnimButton* NTranspWnd::LineButtonAt(QPoint inWindow) const {
    if (!content_) return nullptr;
    // The first visible line button whose hit area holds the point, each tested in its own
    // parent's coordinates.
    for (NAnimButton* b : content_->findChildren<NAnimButton*>()) {
        QPoint inParent = b->parentWidget()->mapFrom(this, inWindow);
        if (b->isVisible() && b->HitArea().contains(inParent)) return b;
    }
    return nullptr;
}

void NTranspWnd::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    QPoint pos = event->position().toPoint();
    // The strip just above a line button belongs to the button.
    if (NAnimButton* b = LineButtonAt(pos)) {
        pressedLine_ = b;
        b->PressAt(b->parentWidget()->mapFrom(this, pos));
        return;
    }
    // The press's offset from the frame's top-left, held for DraggedOrigin while the drag lasts.
    iInitialLocation = event->globalPosition().toPoint() - frameGeometry().topLeft();
    dragging_ = true;
}

void NTranspWnd::mouseMoveEvent(QMouseEvent* event) {
    // Moves only while a drag started here and the left button is still down.
    if (!dragging_ || !(event->buttons() & Qt::LeftButton)) return;
    QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
    // Without any screen the only bound left is a top edge at 0.
    const QRect area = shown ? shown->geometry() : QRect(0, 0, INT_MAX, INT_MAX);
    move(skin::DraggedOrigin(event->globalPosition().toPoint(), iInitialLocation, area.top(),
                             area.height(), height()));
}

void NTranspWnd::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    QPoint pos = event->position().toPoint();
    // The release goes to the button that took the press wherever the pointer is now; the button
    // decides whether it was a click.
    if (pressedLine_) {
        NAnimButton* b = pressedLine_;
        pressedLine_ = nullptr;
        b->ReleaseAt(b->parentWidget()->mapFrom(this, pos));
        return;
    }
    dragging_ = false;
    // pos is in window coordinates, the same as the status rectangle.
    if (iStatusRect.contains(pos) && delegate_) delegate_->StatusUpClicked();
}

void NTranspWnd::closeEvent(QCloseEvent* event) {
    // Closing puts back the off pictures and drops the filters, so the next makeKeyAndOrderFront
    // reads the pictures again.
    RemoveBtnsData();
    QWidget::closeEvent(event);
}
