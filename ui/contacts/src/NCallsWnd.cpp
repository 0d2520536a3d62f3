/*
 * Shows the call log of an NCalls in one table under a tab bar, with one tab per list and one
 * model per list from NCalls. The window is loaded on the first show, opened on the tab NCalls
 * picks. Switching tabs swaps the table's model and connects a fresh selection handler, which
 * reports the selected entry to NCalls. Double-clicks and context-menu commands pass the selected
 * row to NCalls. Closing tells NCalls, clears the widget pointers and deletes the window later, so
 * the next Show builds it again.
 */
#include "telvaro/ui/contacts/NCallsWnd.h"

#include <QAction>
#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTabBar>
#include <QTableView>

#include "telvaro/contacts/NCalls.h"
#include "telvaro/contacts/NCallsModel.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/contacts/NBrowserCell.h"

namespace telvaro::ui {

using contacts::NCalls;
using contacts::NCallsModel;
using strings::Localized;

namespace {

enum : int { kTagTabs = 1, kTagBrowser = 2 };

// Unseen missed calls are red; every other entry takes the view's colour.
QColor EntryColor(const QModelIndex& index) {
    return index.data(NCallsModel::DisplayedRole).toBool() ? QColor() : QColor(Qt::red);
}

}  // namespace

NCallsWnd::NCallsWnd(NCalls& calls, QObject* parent) : QObject(parent), calls_(calls) {
    // The form loader knows tab widgets, not the bare bar.
    RegisterWidgetClass(QStringLiteral("QTabBar"),
                        [](QWidget* p, const QString&) { return new QTabBar(p); });
    // No window exists until ShowRequested.
    connect(&calls_, &NCalls::ShowRequested, this, &NCallsWnd::Show);
}

NCallsWnd::~NCallsWnd() {
    if (iWindow) {
        iWindow->removeEventFilter(this);
        delete iWindow;
    }
}

// When a window already exists, the tab argument is ignored and the window is only presented
// again.
void NCallsWnd::Show(int tab) {
    if (!iWindow) {
        if (!Load()) return;
        const int shown = calls_.TabForShow(tab);
        // The tab bar tells of a change only; the list is set either way.
        QSignalBlocker quiet(iTabs);
        iTabs->setCurrentIndex(shown);
        // Called directly because the blocked bar emits nothing; it sets the model for the chosen
        // tab.
        CallsAction(shown);
    }
    Present(iWindow);
}

bool NCallsWnd::Load() {
    QWidget* loaded = LoadWindow(QStringLiteral("Calls"),
                                 {Required<QTabBar>(kTagTabs), Required<QTableView>(kTagBrowser)});
    if (loaded == nullptr) return false;
    iWindow = loaded;
    iTabs = ViewWithTag<QTabBar>(loaded, kTagTabs);
    iBrowser = ViewWithTag<QTableView>(loaded, kTagBrowser);
    iWindow->setWindowTitle(Localized("CallsTitle"));
    SetUpSecondaryWindow(iWindow);
    iWindow->installEventFilter(this);
    // Tab indices 0, 1 and 2 follow this order and are passed unchanged to NCalls.
    for (const char* key : {"CallsDialled", "CallsAnswered", "CallsMissed"})
        iTabs->addTab(Localized(key));
    connect(iTabs, &QTabBar::currentChanged, this, &NCallsWnd::CallsAction);

    // Column "1" draws the "user" picture; every column draws unseen entries in red.
    auto* first = new NBrowserCell(16, iBrowser);
    // Scaled to 16×16 keeping its aspect ratio, to match the cell's 16-point square.
    first->SetImage(Image(QStringLiteral("user"))
                        .scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    first->SetTextColorFor(EntryColor);
    iBrowser->setItemDelegateForColumn(0, first);
    for (int column : {1, 2}) {
        // Size 0 turns the picture off, so these cells only colour their text.
        auto* cell = new NBrowserCell(0, iBrowser);
        cell->SetTextColorFor(EntryColor);
        iBrowser->setItemDelegateForColumn(column, cell);
    }
    iBrowser->verticalHeader()->hide();
    // 22-point rows; the first column asks for at least 16 + 4 = 20.
    iBrowser->verticalHeader()->setDefaultSectionSize(22);
    iBrowser->horizontalHeader()->setHighlightSections(false);
    iBrowser->horizontalHeader()->setStretchLastSection(true);
    connect(iBrowser, &QAbstractItemView::doubleClicked, this, [this] { DoubleClick(); });

    menu_ = new QMenu(iBrowser);
    const std::pair<int, const char*> items[] = {{NCalls::kTagCallBack, "CallsCallBack"},
                                                 {NCalls::kTagRemove, "CallsRemove"},
                                                 {NCalls::kTagAddToAddressBook, "CallsAddToAB"}};
    for (const auto& [tag, key] : items) {
        QAction* action = menu_->addAction(Localized(key));
        action->setProperty("tag", tag);
        // tag = tag copies the structured binding into the lambda, since a lambda cannot capture a
        // structured binding directly before C++20.
        connect(action, &QAction::triggered, this, [this, tag = tag] { CtxMenu(tag); });
    }
    connect(iBrowser, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // Every command needs a selected row; their enabled state is set just before each popup.
        const bool selected = SelectedRow() >= 0;
        for (QAction* a : menu_->actions()) a->setEnabled(selected);
        menu_->popup(iBrowser->viewport()->mapToGlobal(at));
    });
    return true;
}

// Null when no window is loaded or the column's delegate is not an NBrowserCell.
NBrowserCell* NCallsWnd::Cell(int column) const {
    return iBrowser ? qobject_cast<NBrowserCell*>(iBrowser->itemDelegateForColumn(column))
                    : nullptr;
}

void NCallsWnd::CallsAction(int tab) {
    // Stops when NCalls rejects the tab or its model is already shown, so the connection below is
    // made once per actual model change.
    if (!iBrowser || !calls_.SetCurrentType(tab)) return;
    NCallsModel* model = calls_.Model(tab);
    if (iBrowser->model() == model) return;
    // The view makes a selection model per model; the one of the former list goes with it.
    QItemSelectionModel* former = iBrowser->selectionModel();
    iBrowser->setModel(model);
    // Deleting it also drops the selection connection made for the former list.
    delete former;
    // The widths are set again for each model swapped in.
    iBrowser->horizontalHeader()->resizeSection(0, 200);
    iBrowser->horizontalHeader()->resizeSection(1, 170);
    // Selecting an unseen missed call marks it seen (and may hide the main window's mark).
    connect(iBrowser->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        const int row = SelectedRow();
        if (row >= 0) calls_.EntrySelected(row);
    });
}

// With several rows selected, the first entry of the selection model's list is used; -1 means
// none.
int NCallsWnd::SelectedRow() const {
    if (!iBrowser || !iBrowser->selectionModel()) return -1;
    const QModelIndexList rows = iBrowser->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void NCallsWnd::DoubleClick() {
    calls_.DoubleClick(SelectedRow());
}

void NCallsWnd::CtxMenu(int tag) {
    calls_.CtxMenu(tag, SelectedRow());
}

// Notifies NCalls, clears the pointers, then hides the window and deletes it later, because Close
// can run inside the window's own close event.
void NCallsWnd::Close() {
    if (!iWindow) return;
    calls_.WindowClosed();
    QWidget* window = iWindow;
    Forget();
    window->removeEventFilter(this);
    window->hide();
    window->deleteLater();
}

void NCallsWnd::Forget() {
    iWindow = nullptr;
    iBrowser = nullptr;
    iTabs = nullptr;
    menu_ = nullptr;
}

// Without a window, NCalls is asked to save directly; otherwise Close does the closing work.
void NCallsWnd::Terminate() {
    if (iWindow) {
        Close();
    } else {
        calls_.Save();
    }
}

bool NCallsWnd::eventFilter(QObject* watched, QEvent* event) {
    // The event is not consumed, so the window still closes.
    if (watched == iWindow && event->type() == QEvent::Close) Close();
    return QObject::eventFilter(watched, event);
}

}  // namespace telvaro::ui
