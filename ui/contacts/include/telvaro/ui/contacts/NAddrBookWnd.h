// The address-book window over NAddrBook: a sortable table of contacts with presence icons, a
// toolbar ("DVABtool"), a side drawer that edits the selected contact, in-place editing and a
// context menu. The window is made from "AddrBook" when it opens and deleted when it closes; the
// contacts live on in NAddrBook. Main thread only.
#pragma once

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QObject>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QPointer>
#include <QTableView>
#include <QToolBar>

namespace telvaro::contacts {
class NAddrBook;
}

namespace telvaro::ui {

class NBrowserCell;

// The contacts table: a right-click selects the row under the mouse before the menu opens, a
// click below the last row leaves the selection as it is, and tool tips show plain text.
class NTableViewAB : public QTableView {
    Q_OBJECT
  public:
    using QTableView::QTableView;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;
};

class NAddrBookWnd : public QObject {
    Q_OBJECT
  public:
    explicit NAddrBookWnd(contacts::NAddrBook& book, QObject* parent = nullptr);
    ~NAddrBookWnd() override;

    // Opens the window (sorted by name, ascending) or brings it to the front.
    void Show();
    // Closes the window as its close button does: the drawer is written back, every contact saved.
    void Close();
    // The quit path: the open window is closed, or else every contact is saved.
    void Terminate();

    // Toolbar and menu actions by tag: 0 call, 1 new contact, 2 delete, 3 drawer, 4 chat.
    void tact(int tag);
    void DoubleClick();
    void ABAction();

    // ---- what the window shows (null while it is closed) ----------------------------------------
    QMainWindow* Window() const { return iWindow; }
    QTableView* Browser() const { return iBrowser; }
    QToolBar* Toolbar() const { return toolbar_; }
    QAction* ToolbarItem(int tag) const;
    QMenu* ContextMenu() const { return menu_; }
    QWidget* Drawer() const { return iDrawer; }
    bool DrawerOpen() const;
    QLabel* DrawerTitle() const { return iDName0; }
    QLineEdit* DrawerName() const { return iDName; }
    QLineEdit* DrawerNumber() const { return iDNumber; }
    QLineEdit* DrawerServer() const { return iDServer; }
    NBrowserCell* Cell() const { return cell_; }
    // The selected row, -1 when none.
    int SelectedRow() const;
    void SelectRow(int row);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool Load();
    void Forget();
    void MakeToolbar();
    void MakeMenu();
    void SelectionChanged();
    void WriteBackDrawer();
    void FillDrawer();
    void SetDrawerOpen(bool open);
    void UpdateItems();
    void HeaderClicked(int column);
    void ShowSortIndicator();
    void StoreFailed();

    contacts::NAddrBook& book_;
    QPointer<QMainWindow> iWindow;
    QPointer<QTableView> iBrowser;
    QPointer<QWidget> iDrawer;
    QPointer<QLabel> iDName0;
    QPointer<QLineEdit> iDName, iDNumber, iDServer;
    QPointer<QToolBar> toolbar_;
    QPointer<QMenu> menu_;
    NBrowserCell* cell_ = nullptr;
    QPixmap iImage, iImageN;
    // The row the drawer shows, followed through sorting and inserts.
    QPersistentModelIndex drawerRow_;
    bool syncing_ = false;
    bool closing_ = false;
};

}  // namespace telvaro::ui
