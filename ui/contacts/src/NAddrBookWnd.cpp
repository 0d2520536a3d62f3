/*
 * Builds and drives the address-book window for an NAddrBook, which holds the data, the model, the
 * sort state and the rules for which commands are enabled. The window is loaded on the first show
 * request. Load finds the tagged views, sets up the table with an NBrowserCell on the name column,
 * builds the toolbar and the context menu, and then fills the drawer. Each selection change goes
 * through SelectionChanged: the drawer's fields are written back to the row they were filled from,
 * then refilled for the new row, and the commands are enabled or disabled to match. Close commits
 * any edits in progress and tells the book, then clears every widget pointer and deletes the
 * window later, so the next Show loads a fresh one.
 */
#include "telvaro/ui/contacts/NAddrBookWnd.h"

#include <QAction>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTextDocument>
#include <QToolBar>
#include <QToolTip>

#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/NAddrBookModel.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/contacts/NBrowserCell.h"

namespace telvaro::ui {

using contacts::NAddrBook;
using contacts::NAddrBookModel;
using strings::Localized;

namespace {

// View tags of "AddrBook".
enum : int {
    kTagBrowser = 1,
    kTagDrawer = 2,
    kTagTitle = 10,
    kTagName = 11,
    kTagNumber = 12,
    kTagServer = 13,
    kTagNameLabel = 21,
    kTagNumberLabel = 22,
    kTagServerLabel = 23,
};

// One command: its tag, the action's object name, the localization key used for both its text and
// its tool tip, and the image name of its toolbar icon.
struct Item {
    int tag;
    const char* identifier;
    const char* key;
    const char* image;
};
constexpr Item kItems[] = {{NAddrBook::kTagCall, "ABCon", "ABConnect", "user-call"},
                           {NAddrBook::kTagAdd, "ABAdd", "ABUAdd", "user-add"},
                           {NAddrBook::kTagDelete, "ABDel", "ABUDel", "user-del"},
                           {NAddrBook::kTagEdit, "ABEdit", "ABUEdit", "user-edit"},
                           {NAddrBook::kTagChat, "ABSms", "ABUSms", "envelope1"}};

// Linear search of kItems; an unknown tag falls back to the first entry, the call command, rather
// than failing.
const Item& ItemOf(int tag) {
    for (const Item& i : kItems)
        if (i.tag == tag) return i;
    return kItems[0];
}

// The tag is stored as a dynamic property, which ToolbarItem and UpdateItems read back to map each
// action to its command.
QAction* MakeAction(const Item& item, QObject* parent) {
    auto* action = new QAction(Localized(item.key), parent);
    action->setObjectName(QString::fromLatin1(item.identifier));
    action->setToolTip(Localized(item.key));
    action->setProperty("tag", item.tag);
    return action;
}

}  // namespace

// A right-click makes the row under the pointer the only selected row, so context-menu commands
// act on that row. The event is accepted and not passed to the base view.
void NTableViewAB::mousePressEvent(QMouseEvent* event) {
    const QModelIndex at = indexAt(event->position().toPoint());
    // Below the last row: the selection stays.
    if (!at.isValid()) {
        event->accept();
        return;
    }
    if (event->button() == Qt::RightButton) {
        setFocus(Qt::MouseFocusReason);
        selectionModel()->setCurrentIndex(
            at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
}

bool NTableViewAB::viewportEvent(QEvent* event) {
    // Every tool-tip event is handled here and true is returned, so the base view never shows its
    // own tip.
    if (event->type() != QEvent::ToolTip) return QTableView::viewportEvent(event);
    // A tool tip that looks like markup would be shown as rich text; names come from peers.
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex at = indexAt(help->pos());
    const QString tip = at.data(Qt::ToolTipRole).toString();
    if (tip.isEmpty()) {
        // An empty tip hides any tip that is still showing from a previous cell.
        QToolTip::hideText();
    } else {
        // Qt::convertFromPlainText escapes the text, so markup characters in a name are shown
        // literally. The tip stays while the pointer is inside the cell's rectangle.
        QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(tip), viewport(),
                           visualRect(at));
    }
    return true;
}

// Registers the table class so the AddrBook form can create it, then connects the book's requests.
// No window exists until the first ShowRequested.
NAddrBookWnd::NAddrBookWnd(NAddrBook& book, QObject* parent) : QObject(parent), book_(book) {
    RegisterWidgetClass(QStringLiteral("NTableViewAB"),
                        [](QWidget* p, const QString&) { return new NTableViewAB(p); });
    connect(&book_, &NAddrBook::ShowRequested, this, &NAddrBookWnd::Show);
    connect(&book_, &NAddrBook::SelectRequested, this, &NAddrBookWnd::SelectRow);
    connect(&book_, &NAddrBook::StoreFailed, this, &NAddrBookWnd::StoreFailed);
}

// The filter is removed before the window is deleted, so the window's teardown events no longer
// reach eventFilter.
NAddrBookWnd::~NAddrBookWnd() {
    if (iWindow) {
        iWindow->removeEventFilter(this);
        delete iWindow;
    }
}

void NAddrBookWnd::Show() {
    // If loading fails, nothing is shown and iWindow stays null, so a later request tries again.
    if (!iWindow && !Load()) return;
    Present(iWindow);
}

bool NAddrBookWnd::Load() {
    // The Required list names the tags and view types the form must supply. On null nothing is
    // stored.
    QMainWindow* loaded =
        LoadWindow<QMainWindow>(QStringLiteral("AddrBook"),
                                {Required<QTableView>(kTagBrowser), Required(kTagDrawer),
                                 Required<QLabel>(kTagTitle), Required<QLineEdit>(kTagName),
                                 Required<QLineEdit>(kTagNumber), Required<QLineEdit>(kTagServer)});
    if (loaded == nullptr) return false;
    iWindow = loaded;
    iBrowser = ViewWithTag<QTableView>(loaded, kTagBrowser);
    iDrawer = ViewWithTag(loaded, kTagDrawer);
    iDName0 = ViewWithTag<QLabel>(loaded, kTagTitle);
    iDName = ViewWithTag<QLineEdit>(loaded, kTagName);
    iDNumber = ViewWithTag<QLineEdit>(loaded, kTagNumber);
    iDServer = ViewWithTag<QLineEdit>(loaded, kTagServer);
    iWindow->setWindowTitle(Localized("ABTitle"));
    SetUpSecondaryWindow(iWindow);
    iWindow->installEventFilter(this);

    // Both pictures are stretched to 24×32. The cell then fits them into its 32-point square: a
    // 24×32 picture keeps its size and is drawn (32 − 24) / 2 = 4 points further right.
    iImage = Image(QStringLiteral("user"))
                 .scaled(24, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    iImageN = Image(QStringLiteral("user_gray"))
                  .scaled(24, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    iBrowser->setModel(book_.Model());
    cell_ = new NBrowserCell(32, iBrowser);
    // Each row's picture is chosen through the model's AvailableRole: the coloured one for
    // available contacts, the gray one otherwise.
    cell_->SetImageFor([this](const QModelIndex& index) {
        return index.data(NAddrBookModel::AvailableRole).toBool() ? iImage : iImageN;
    });
    iBrowser->setItemDelegateForColumn(NAddrBook::kColumnName, cell_);
    // Editing starts only on a click into an already selected cell or on the edit key. A
    // double-click is left free to place a call.
    iBrowser->setEditTriggers(QAbstractItemView::SelectedClicked |
                              QAbstractItemView::EditKeyPressed);
    iBrowser->verticalHeader()->hide();
    // Rows of 38 points leave room for the cell's minimum height of 32 + 4 = 36.
    iBrowser->verticalHeader()->setDefaultSectionSize(38);
    QHeaderView* header = iBrowser->horizontalHeader();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setHighlightSections(false);
    header->setSectionResizeMode(NAddrBook::kColumnName, QHeaderView::Stretch);
    header->resizeSection(NAddrBook::kColumnNumber, 130);
    // Header clicks go to the book, which does the sorting; the indicator is then read back from
    // the book's state.
    connect(header, &QHeaderView::sectionClicked, this, &NAddrBookWnd::HeaderClicked);
    connect(iBrowser, &QAbstractItemView::doubleClicked, this, [this] { DoubleClick(); });
    connect(iBrowser->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &NAddrBookWnd::SelectionChanged);

    SetStaticTextFromResource(ViewWithTag(loaded, kTagNameLabel), QStringLiteral("ABDName"));
    SetStaticTextFromResource(ViewWithTag(loaded, kTagNumberLabel), QStringLiteral("ABDNumber"));
    SetStaticTextFromResource(ViewWithTag(loaded, kTagServerLabel), QStringLiteral("ABDServer"));
    // A long name must not widen the drawer.
    iDName0->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The drawer starts hidden, so the FillDrawer call below disables its fields.
    iDrawer->hide();

    MakeToolbar();
    MakeMenu();
    book_.WindowOpened();
    ShowSortIndicator();
    FillDrawer();
    // Runs after the toolbar and menu exist, so the new actions start enabled or disabled
    // according to the current selection.
    UpdateItems();
    return true;
}

// Five commands in three groups, separated by 16-point gaps: call; add, edit, delete; chat. The
// gaps are plain widgets, so their actions carry no tag and UpdateItems skips them.
void NAddrBookWnd::MakeToolbar() {
    toolbar_ = new QToolBar(iWindow);
    toolbar_->setObjectName(QStringLiteral("DVABtool"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolbar_->setIconSize(QSize(32, 32));
    // Right-clicks on the toolbar open no context menu.
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    auto space = [this] {
        auto* gap = new QWidget(toolbar_);
        gap->setFixedWidth(16);
        toolbar_->addWidget(gap);
    };
    auto add = [this](int tag) {
        const Item& item = ItemOf(tag);
        QAction* action = MakeAction(item, toolbar_);
        action->setIcon(QIcon(Image(QString::fromLatin1(item.image))));
        connect(action, &QAction::triggered, this, [this, tag] { tact(tag); });
        toolbar_->addAction(action);
    };
    add(NAddrBook::kTagCall);
    space();
    add(NAddrBook::kTagAdd);
    add(NAddrBook::kTagEdit);
    add(NAddrBook::kTagDelete);
    space();
    add(NAddrBook::kTagChat);
    iWindow->addToolBar(Qt::TopToolBarArea, toolbar_);
}

// Holds the same commands as the toolbar except call. Each action carries its tag, and all of them
// go through tact.
void NAddrBookWnd::MakeMenu() {
    menu_ = new QMenu(iBrowser);
    for (int tag :
         {NAddrBook::kTagAdd, NAddrBook::kTagEdit, NAddrBook::kTagDelete, NAddrBook::kTagChat}) {
        QAction* action = MakeAction(ItemOf(tag), menu_);
        connect(action, &QAction::triggered, this, [this, tag] { tact(tag); });
        menu_->addAction(action);
    }
    connect(iBrowser, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // Enabled states are refreshed from the current selection just before each popup.
        UpdateItems();
        menu_->popup(iBrowser->viewport()->mapToGlobal(at));
    });
}

// Returns null before the window is loaded or for a tag that no toolbar action carries. Gap
// actions have no tag and never match.
QAction* NAddrBookWnd::ToolbarItem(int tag) const {
    if (!toolbar_) return nullptr;
    for (QAction* a : toolbar_->actions())
        if (a->property("tag").isValid() && a->property("tag").toInt() == tag) return a;
    return nullptr;
}

// The toolbar and the menu use separate rules from the book. Every menu action has a tag, so no
// validity check is needed there.
void NAddrBookWnd::UpdateItems() {
    const bool selected = SelectedRow() >= 0;
    if (toolbar_)
        for (QAction* a : toolbar_->actions())
            if (a->property("tag").isValid())
                a->setEnabled(NAddrBook::ToolbarItemEnabled(a->property("tag").toInt(), selected));
    if (menu_)
        for (QAction* a : menu_->actions())
            a->setEnabled(NAddrBook::MenuItemEnabled(a->property("tag").toInt(), selected));
}

// With several rows selected, the first entry of the selection model's list is used, which is not
// necessarily the lowest row. -1 means no selection or no window.
int NAddrBookWnd::SelectedRow() const {
    if (!iBrowser || !iBrowser->selectionModel()) return -1;
    const QModelIndexList rows = iBrowser->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void NAddrBookWnd::SelectRow(int row) {
    // Out-of-range rows are ignored, so a negative row from the book selects nothing.
    if (!iBrowser || row < 0 || row >= book_.Model()->rowCount()) return;
    const QModelIndex at = book_.Model()->index(row, NAddrBook::kColumnName);
    iBrowser->selectionModel()->setCurrentIndex(
        at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    iBrowser->scrollTo(at);
}

void NAddrBookWnd::SelectionChanged() {
    // syncing_ stops re-entry: a re-sort caused by the write-back can change the selection and
    // emit selectionChanged while the drawer is only half updated.
    if (syncing_) return;
    syncing_ = true;
    WriteBackDrawer();
    FillDrawer();
    UpdateItems();
    syncing_ = false;
}

bool NAddrBookWnd::DrawerOpen() const {
    return iDrawer && !iDrawer->isHidden();
}

void NAddrBookWnd::WriteBackDrawer() {
    // Nothing is written while the drawer is closed, or once the row it was filled from has been
    // removed and its persistent index is no longer valid.
    if (!DrawerOpen() || !drawerRow_.isValid()) return;
    const int row = drawerRow_.row();
    // The write-back may re-sort; the drawer keeps following its row.
    book_.WriteBackDrawer(row, iDName->text(), iDNumber->text(), iDServer->text());
}

// With the drawer closed or nothing selected, the fields are disabled and the tracked row is
// dropped. The texts are cleared only when nothing is selected, so a closed drawer keeps the last
// row's values.
void NAddrBookWnd::FillDrawer() {
    if (!iDrawer) return;
    const int row = SelectedRow();
    const bool show = row >= 0 && DrawerOpen();
    for (QLineEdit* field : {iDName.get(), iDNumber.get(), iDServer.get()}) field->setEnabled(show);
    if (!show) {
        drawerRow_ = QPersistentModelIndex();
        if (row < 0) {
            iDName0->clear();
            for (QLineEdit* field : {iDName.get(), iDNumber.get(), iDServer.get()}) field->clear();
        }
        return;
    }
    const QModelIndex at = book_.Model()->index(row, NAddrBook::kColumnName);
    drawerRow_ = at;
    const QString name = at.data(NAddrBookModel::NameRole).toString();
    // The title shows the localized Noname for an empty name, while the name field itself stays
    // empty.
    iDName0->setText(name.isEmpty() ? Localized("Noname") : name);
    iDName->setText(name);
    iDNumber->setText(at.data(NAddrBookModel::NumberRole).toString());
    iDServer->setText(at.data(NAddrBookModel::ServerRole).toString());
}

void NAddrBookWnd::SetDrawerOpen(bool open) {
    // Does nothing if the drawer is already in the requested state. On opening, FillDrawer loads
    // the selected row.
    if (!iDrawer || open == DrawerOpen()) return;
    // What was typed is kept when the drawer closes, as when the user leaves the row.
    if (!open) WriteBackDrawer();
    iDrawer->setVisible(open);
    FillDrawer();
}

// The enabled rule is checked again against the current selection, so a command whose action was
// left enabled by an older state still does nothing. Menu commands are checked with the toolbar
// rule here.
void NAddrBookWnd::tact(int tag) {
    if (!iWindow) return;
    const int row = SelectedRow();
    if (!NAddrBook::ToolbarItemEnabled(tag, row >= 0)) return;
    switch (tag) {
        case NAddrBook::kTagCall:
            DoubleClick();
            break;
        case NAddrBook::kTagAdd: {
            // The new row is selected and the drawer opened, with focus on the name field, so the
            // user can type the name at once. A negative row from AddEmpty selects nothing.
            SelectRow(book_.AddEmpty());
            SetDrawerOpen(true);
            FillDrawer();
            iDName->setFocus(Qt::OtherFocusReason);
            break;
        }
        case NAddrBook::kTagDelete:
            book_.DeleteUser(row);
            // Called directly, so the drawer and the command states follow the removal even when
            // the selection model emits no change.
            SelectionChanged();
            break;
        case NAddrBook::kTagEdit:
            SetDrawerOpen(!DrawerOpen());
            break;
        case NAddrBook::kTagChat:
            ABAction();
            break;
        default:
            break;
    }
}

void NAddrBookWnd::DoubleClick() {
    // Acts on the selected row, not on the index that was double-clicked. The book gets -1 when
    // nothing is selected.
    book_.CallRow(SelectedRow());
}

void NAddrBookWnd::ABAction() {
    book_.ChatRow(SelectedRow());
}

void NAddrBookWnd::HeaderClicked(int column) {
    book_.SortBy(column);
    ShowSortIndicator();
}

void NAddrBookWnd::ShowSortIndicator() {
    if (!iBrowser) return;
    iBrowser->horizontalHeader()->setSortIndicator(
        book_.SortColumn(), book_.SortDescending() ? Qt::DescendingOrder : Qt::AscendingOrder);
}

// Edits in progress are committed while the views still exist, then the book is told. Pointers are
// cleared so later calls see no window. Deletion is deferred because Close can run inside the
// window's own close event.
void NAddrBookWnd::Close() {
    if (!iWindow) return;
    // An edit in progress in the table is taken, as is what the drawer shows.
    if (iBrowser && cell_)
        for (QLineEdit* editor :
             iBrowser->viewport()->findChildren<QLineEdit*>(Qt::FindDirectChildrenOnly))
            emit cell_->commitData(editor);
    WriteBackDrawer();
    book_.WindowClosed();
    QMainWindow* window = iWindow;
    Forget();
    window->removeEventFilter(this);
    window->hide();
    window->deleteLater();
}

// After this, every null check in the class treats the window as not loaded.
void NAddrBookWnd::Forget() {
    iWindow = nullptr;
    iBrowser = nullptr;
    iDrawer = nullptr;
    iDName0 = nullptr;
    iDName = iDNumber = iDServer = nullptr;
    toolbar_ = nullptr;
    menu_ = nullptr;
    cell_ = nullptr;
    drawerRow_ = QPersistentModelIndex();
}

// With a window open, Close writes back the edits and tells the book. Without one, the book is
// asked to save directly.
void NAddrBookWnd::Terminate() {
    if (iWindow) {
        Close();
    } else {
        book_.SaveAll();
    }
}

bool NAddrBookWnd::eventFilter(QObject* watched, QEvent* event) {
    // Closing the window tears it down completely. The event is not consumed, so the window still
    // closes.
    if (watched == iWindow && event->type() == QEvent::Close) Close();
    return QObject::eventFilter(watched, event);
}

// Parented to the window if one exists. The text is shown as plain text, and the box deletes
// itself when closed because nothing else holds it.
void NAddrBookWnd::StoreFailed() {
    auto* box = new QMessageBox(QMessageBox::Warning, Localized("ABTitle"),
                                Localized(NAddrBook::kStoreFailedKey), QMessageBox::Ok, iWindow);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace telvaro::ui
