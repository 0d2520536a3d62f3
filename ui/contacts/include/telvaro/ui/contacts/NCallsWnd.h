// The call-history window over NCalls: a tab bar (Dialled, Answered, Missed) over a table of the
// list shown, unseen missed calls in red, call back on a double-click and a context menu (call
// back, remove from here down, add to the address book). Made from "Calls" when it opens and
// deleted when it closes. Main thread only.
#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QTabBar>
#include <QTableView>

namespace telvaro::contacts {
class NCalls;
}

namespace telvaro::ui {

class NBrowserCell;

class NCallsWnd : public QObject {
    Q_OBJECT
  public:
    explicit NCallsWnd(contacts::NCalls& calls, QObject* parent = nullptr);
    ~NCallsWnd() override;

    // Opens the window on `tab` (outside 0..2: the tab shown last), or only brings an open window
    // to the front.
    void Show(int tab);
    // Closes the window as its close button does: the lists are saved.
    void Close();
    // The quit path: the open window is closed, or else the lists are saved.
    void Terminate();

    // The list shown becomes `tab`.
    void CallsAction(int tab);
    void DoubleClick();
    // Context-menu tags: 1 call back, 2 remove from here down, 3 add to the address book.
    void CtxMenu(int tag);

    QWidget* Window() const { return iWindow; }
    QTableView* Browser() const { return iBrowser; }
    QTabBar* Tabs() const { return iTabs; }
    QMenu* ContextMenu() const { return menu_; }
    NBrowserCell* Cell(int column) const;
    int SelectedRow() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool Load();
    void Forget();

    contacts::NCalls& calls_;
    QPointer<QWidget> iWindow;
    QPointer<QTableView> iBrowser;
    QPointer<QTabBar> iTabs;
    QPointer<QMenu> menu_;
};

}  // namespace telvaro::ui
