/*
 * An item delegate that draws a cell as an optional picture on the left with the display text
 * beside it. The text is drawn on one line, or, when it holds a line feed, as a bold title over a
 * smaller bold second line. The picture comes from a per-index function (SetImage wraps one fixed
 * pixmap), and the text colour from an optional per-index function. TextRect gives painting,
 * editor placement and click handling the same left edge for the text. Editors commit on Return,
 * Enter, Tab and Backtab and revert on Escape.
 */
#include "telvaro/ui/contacts/NBrowserCell.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace telvaro::ui {

namespace {

constexpr int kInset = 2;  // text inset at the left and the top
// Fixed colours for a two-line cell's title, normal and selected; the palette is not used for
// them.
const QColor kTitle(0x00, 0x3c, 0xc8), kTitleHighlighted(0xff, 0xe6, 0x3c);

// Uses a pixel size, so the two-line layout does not follow the base font's point size.
QFont Bold(const QFont& base, int px) {
    QFont f(base);
    f.setBold(true);
    f.setPixelSize(px);
    return f;
}

// A line as one line: what a peer sends may hold line breaks or tabs of its own.
QString OneLine(QString text) {
    // Characters are replaced in place, so the length is unchanged. A \n is a control character
    // and also becomes a space.
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = u' ';
    return text;
}

}  // namespace

// size is the side of the picture's square; 0 turns the picture off, through ImageOf.
NBrowserCell::NBrowserCell(int size, QObject* parent) : QStyledItemDelegate(parent), iSize(size) {}

void NBrowserCell::SetImage(const QPixmap& image) {
    imageFor_ = [image](const QModelIndex&) { return image; };
}

QPixmap NBrowserCell::ImageOf(const QModelIndex& index) const {
    // A null pixmap when no function is set or size is 0, which in turn makes SliceWidth 0.
    return imageFor_ && iSize > 0 ? imageFor_(index) : QPixmap();
}

int NBrowserCell::SliceWidth(const QModelIndex& index) const {
    // For example, size 32 puts the text 32 + tag_ + 5 points in from the cell's left edge.
    return ImageOf(index).isNull() ? 0 : iSize + tag_ + 5;
}

QRect NBrowserCell::TextRect(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QRect r = option.rect;
    r.setLeft(r.left() + SliceWidth(index));
    return r;
}

// The style's full item drawing is skipped: only the panel is drawn, then the picture and text by
// hand, between save and restore so the painter is returned unchanged.
void NBrowserCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // The row's ground and the selection, without the style's own text and icon.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const QPixmap image = ImageOf(index);
    if (!image.isNull()) {
        // The icon fits its square without being stretched, 4 points from the slice's edge,
        // centred vertically (a half point goes down to a whole one).
        const QSize fitted = image.size().scaled(iSize, iSize, Qt::KeepAspectRatio);
        // Worked case: size 32 and a 24×32 picture give x = left + 4 + 4. In a 38-point row, y =
        // top + (38 − 32 + 1) / 2 = top + 3.
        const int x = opt.rect.left() + 4 + (iSize - fitted.width()) / 2;
        const int y = opt.rect.top() + (opt.rect.height() - fitted.height() + 1) / 2;
        painter->drawPixmap(QRect(QPoint(x, y), fitted), image);
    }

    const QVariant value = index.data(Qt::DisplayRole);
    // Only string data is drawn; any other display type leaves just the panel and the picture.
    if (value.typeId() == QMetaType::QString) {
        const bool highlighted = opt.state & QStyle::State_Selected;
        QRect text = TextRect(opt, index).adjusted(kInset, kInset, 0, 0);
        // The adjust moved only the left and top edges, so the width is cut by kInset to leave a
        // right margin too.
        text.setWidth(text.width() - kInset);
        const QString s = value.toString();
        const qsizetype nl = s.indexOf(u'\n');
        if (nl < 0) {
            // The selection colour wins over the custom colour, and an invalid custom colour falls
            // back to the palette's text colour.
            QColor color = colorFor_ ? colorFor_(index) : QColor();
            if (highlighted) {
                color = opt.palette.color(QPalette::HighlightedText);
            } else if (!color.isValid()) {
                color = opt.palette.color(QPalette::Text);
            }
            painter->setFont(opt.font);
            painter->setPen(color);
            const QFontMetrics fm(opt.font);
            // One-line cells stand centred in their row.
            const QRect line(text.left(), opt.rect.top() + (opt.rect.height() - fm.height()) / 2,
                             text.width(), fm.height());
            painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                              fm.elidedText(OneLine(s), Qt::ElideMiddle, line.width()));
        } else {
            // Two-line form: a 12-pixel title over 10-pixel text. Anything after a second line
            // feed joins the second line as a space, through OneLine.
            const QFont title = Bold(opt.font, 12), rest = Bold(opt.font, 10);
            const QFontMetrics tfm(title), rfm(rest);
            painter->setFont(title);
            painter->setPen(highlighted ? kTitleHighlighted : kTitle);
            const QRect first(text.left(), text.top(), text.width(), tfm.height());
            painter->drawText(first, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                              tfm.elidedText(OneLine(s.left(nl)), Qt::ElideMiddle, first.width()));
            painter->setFont(rest);
            painter->setPen(highlighted ? QColor(Qt::white) : QColor(Qt::black));
            const QRect second(text.left(), first.bottom() + 1, text.width(), rfm.height());
            painter->drawText(
                second, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                rfm.elidedText(OneLine(s.mid(nl + 1)), Qt::ElideMiddle, second.width()));
        }
    }
    painter->restore();
}

// Widened by size + 5 when there is a picture, and never shorter than size + 4; for example, 36
// points for size 32.
QSize NBrowserCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (iSize > 0) size.rwidth() += iSize + 5;
    size.setHeight(std::max(size.height(), iSize + 4));
    return size;
}

void NBrowserCell::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
    // The editor covers only the text part, so the picture stays visible while editing.
    editor->setGeometry(TextRect(option, index));
}

bool NBrowserCell::editorEvent(QEvent* event, QAbstractItemModel* model,
                               const QStyleOptionViewItem& option, const QModelIndex& index) {
    // A click on the icon does not start editing.
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* e = static_cast<QMouseEvent*>(event);
        // Returning true swallows the release, so the base delegate never sees it.
        if (!TextRect(option, index).contains(e->position().toPoint())) return true;
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool NBrowserCell::eventFilter(QObject* object, QEvent* event) {
    auto* editor = qobject_cast<QWidget*>(object);
    if (editor == nullptr || event->type() != QEvent::KeyPress)
        return QStyledItemDelegate::eventFilter(object, event);
    // The base delegate installs itself as the event filter of its editors, so their keys arrive
    // here.
    switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            // commitData goes before closeEditor, so the text reaches the model before the editor
            // is removed.
            emit commitData(editor);
            emit closeEditor(editor, QAbstractItemDelegate::NoHint);
            return true;
        case Qt::Key_Escape:
            // Escape closes the editor without committing.
            emit closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
            return true;
        default:
            return QStyledItemDelegate::eventFilter(object, event);
    }
}

}  // namespace telvaro::ui
