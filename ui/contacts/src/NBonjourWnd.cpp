/*
 * Shows the peers found by a TLBonjour service, from its model, in a window loaded on the first
 * show request and kept afterwards. Closing only hides the window and tells the service that
 * browsing can stop. A notice label is visible whenever the service reports it is unavailable, and
 * it is refreshed on every show and on each AvailabilityChanged signal. A double-click and the
 * context menu's add command hand the selected rows to the service, which does the work.
 */
#include "telvaro/ui/contacts/NBonjourWnd.h"

#include <QAction>
#include <QEvent>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>

#include <algorithm>

#include "telvaro/contacts/peers/NRdvModel.h"
#include "telvaro/contacts/peers/TLBonjour.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/contacts/NAddrBookWnd.h"
#include "telvaro/ui/contacts/NBrowserCell.h"

namespace telvaro::ui {

using contacts::peers::NRdvModel;
using contacts::peers::TLBonjour;
using strings::Localized;

namespace {
enum : int { kTagBrowser = 1, kTagNotice = 2 };
constexpr int kIconSize = 32;
}  // namespace

// Only the service's signals are connected here; the window is made on the first Show.
NBonjourWnd::NBonjourWnd(TLBonjour& bonjour, QObject* parent) : QObject(parent), bonjour_(bonjour) {
    // The address book's table: a right-click selects the row under it, tool tips stay plain text.
    RegisterWidgetClass(QStringLiteral("NTableViewAB"),
                        [](QWidget* p, const QString&) { return new NTableViewAB(p); });
    connect(&bonjour_, &TLBonjour::ShowRequested, this, &NBonjourWnd::Show);
    connect(&bonjour_, &TLBonjour::AvailabilityChanged, this, &NBonjourWnd::ShowAvailability);
}

NBonjourWnd::~NBonjourWnd() {
    if (iWindow) {
        iWindow->removeEventFilter(this);
        delete iWindow;
    }
}

// The theme's computer icon is preferred, with the bundled picture as the fallback, rendered at
// 32×32.
QPixmap NBonjourWnd::ComputerIcon() {
    const QIcon icon =
        QIcon::fromTheme(QStringLiteral("computer"), QIcon(Image(QStringLiteral("computer"))));
    return icon.pixmap(kIconSize, kIconSize);
}

// Availability is refreshed on every show, since a change while no window existed had no label to
// update.
void NBonjourWnd::Show() {
    if (!iWindow && !Load()) return;
    ShowAvailability();
    Present(iWindow);
}

bool NBonjourWnd::Load() {
    QWidget* loaded = LoadWindow(QStringLiteral("Bonjour"),
                                 {Required<QTableView>(kTagBrowser), Required<QLabel>(kTagNotice)});
    if (loaded == nullptr) return false;
    iWindow = loaded;
    iBrowser = ViewWithTag<QTableView>(loaded, kTagBrowser);
    notice_ = ViewWithTag<QLabel>(loaded, kTagNotice);
    iWindow->setWindowTitle(Localized("BJTitle"));
    SetUpSecondaryWindow(iWindow);
    iWindow->installEventFilter(this);
    // Plain text, so the localized notice is never read as markup. Only its visibility changes
    // afterwards.
    notice_->setTextFormat(Qt::PlainText);
    notice_->setText(Localized("BJUnavailable"));

    iBrowser->setModel(bonjour_.Model());
    cell_ = new NBrowserCell(kIconSize, iBrowser);
    cell_->SetImage(ComputerIcon());
    // Only column 0 gets the icon cell. With both headers hidden, the last column stretches to
    // fill the table.
    iBrowser->setItemDelegateForColumn(0, cell_);
    iBrowser->horizontalHeader()->hide();
    iBrowser->horizontalHeader()->setStretchLastSection(true);
    iBrowser->verticalHeader()->hide();
    iBrowser->verticalHeader()->setDefaultSectionSize(38);
    connect(iBrowser, &QAbstractItemView::doubleClicked, this, [this] { DoubleClick(); });

    menu_ = new QMenu(iBrowser);
    QAction* add = menu_->addAction(Localized("BJAddToAB"));
    connect(add, &QAction::triggered, this, &NBonjourWnd::AddToAB);
    connect(iBrowser, &QWidget::customContextMenuRequested, this, [this, add](const QPoint& at) {
        // Only peers with a full spec can be added.
        bool any = false;
        // any becomes true as soon as one selected row reports CallableRole.
        for (int row : SelectedRows())
            any = any || bonjour_.Model()->index(row, 0).data(NRdvModel::CallableRole).toBool();
        add->setEnabled(any);
        menu_->popup(iBrowser->viewport()->mapToGlobal(at));
    });
    return true;
}

void NBonjourWnd::ShowAvailability() {
    if (notice_) notice_->setVisible(!bonjour_.Available());
}

// Sorted ascending, so the service gets the rows in model order whatever order they were selected
// in.
QList<int> NBonjourWnd::SelectedRows() const {
    QList<int> rows;
    if (!iBrowser || !iBrowser->selectionModel()) return rows;
    for (const QModelIndex& at : iBrowser->selectionModel()->selectedRows()) rows << at.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

void NBonjourWnd::DoubleClick() {
    if (!iBrowser) return;
    const QModelIndex current = iBrowser->currentIndex();
    const QList<int> rows = SelectedRows();
    // Nothing happens without a selection, even when there is a current index.
    if (rows.isEmpty()) return;
    // The row clicked on when it is among the selected ones, else the first selected.
    bonjour_.DoubleClick(current.isValid() && rows.contains(current.row()) ? current.row()
                                                                           : rows.first());
}

void NBonjourWnd::AddToAB() {
    bonjour_.AddToAB(SelectedRows());
}

// The window is hidden rather than deleted. An already hidden window is left alone, so
// WindowClosed is not reported a second time from here.
void NBonjourWnd::Close() {
    if (!iWindow || iWindow->isHidden()) return;
    iWindow->hide();
    bonjour_.WindowClosed();
}

bool NBonjourWnd::eventFilter(QObject* watched, QEvent* event) {
    if (watched == iWindow && event->type() == QEvent::Close) {
        // The window is kept for the next time; browsing ends with it.
        bonjour_.WindowClosed();
    }
    // The event is not consumed, so the window hides as usual.
    return QObject::eventFilter(watched, event);
}

}  // namespace telvaro::ui
