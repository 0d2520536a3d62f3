// The peers window over TLBonjour: one column of the users found on the local network, drawn by
// the address book's cell with the computer icon, a double-click that calls a peer, a context
// menu that adds peers to the address book, and a notice when local discovery is unavailable.
// Made from "Bonjour" on first use and kept: closing only hides it and stops browsing. Main
// thread only.
#pragma once

#include <QLabel>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QTableView>

namespace telvaro::contacts::peers {
class TLBonjour;
}

namespace telvaro::ui {

class NBrowserCell;

class NBonjourWnd : public QObject {
    Q_OBJECT
  public:
    explicit NBonjourWnd(contacts::peers::TLBonjour& bonjour, QObject* parent = nullptr);
    ~NBonjourWnd() override;

    // Loads the window when it is not yet, then brings it to the front (TLBonjour::ShowRequested).
    void Show();
    // Hides the window as its close button does; browsing stops, the rows stay.
    void Close();

    // Calls the selected peer (double-click).
    void DoubleClick();
    // The context menu's item: every selected peer that can be called, in row order.
    void AddToAB();

    QWidget* Window() const { return iWindow; }
    QTableView* Browser() const { return iBrowser; }
    QLabel* Notice() const { return notice_; }
    QMenu* ContextMenu() const { return menu_; }
    NBrowserCell* Cell() const { return cell_; }
    QList<int> SelectedRows() const;

    // The icon of every row: the theme's "computer", else the bundled one, 32 points square.
    static QPixmap ComputerIcon();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool Load();
    void ShowAvailability();

    contacts::peers::TLBonjour& bonjour_;
    QPointer<QWidget> iWindow;
    QPointer<QTableView> iBrowser;
    QPointer<QLabel> notice_;
    QPointer<QMenu> menu_;
    NBrowserCell* cell_ = nullptr;
};

}  // namespace telvaro::ui
