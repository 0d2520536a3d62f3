// The table cell with a leading icon and one or two lines of text that the address book, the call
// history and the peers window share. A text with a newline shows its first line as a blue title
// over the rest in black. Texts are drawn as plain text: names, numbers and servers come from
// peers and servers.
#pragma once

#include <QPixmap>
#include <QStyledItemDelegate>

#include <functional>

namespace telvaro::ui {

class NBrowserCell : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using ImageFor = std::function<QPixmap(const QModelIndex&)>;
    using ColorFor = std::function<QColor(const QModelIndex&)>;

    // `size`: the side of the icon square (0: no icon column).
    explicit NBrowserCell(int size, QObject* parent = nullptr);

    int IconSize() const { return iSize; }
    // Extra width of the icon slice.
    void SetTag(int tag) { tag_ = tag; }
    // The icon of every row, or one chosen per row (a null pixmap draws none).
    void SetImage(const QPixmap& image);
    void SetImageFor(ImageFor imageFor) { imageFor_ = std::move(imageFor); }
    // The colour of a one-line text per row; an invalid colour takes the view's.
    void SetTextColorFor(ColorFor colorFor) { colorFor_ = std::move(colorFor); }

    // The width of the icon slice for `index` (0 when it has no icon).
    int SliceWidth(const QModelIndex& index) const;
    // The text part of a cell.
    QRect TextRect(const QStyleOptionViewItem& option, const QModelIndex& index) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

  protected:
    // The in-place editor's keys: Return, Enter and Tab commit the edit and are not passed on;
    // Escape abandons it.
    bool eventFilter(QObject* object, QEvent* event) override;

  private:
    QPixmap ImageOf(const QModelIndex& index) const;

    int iSize;
    int tag_ = 0;
    ImageFor imageFor_;
    ColorFor colorFor_;
};

}  // namespace telvaro::ui
