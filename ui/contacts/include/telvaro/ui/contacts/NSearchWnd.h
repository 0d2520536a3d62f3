// The directory-search window over NSearch: the query form (name, number, e-mail, city, gender,
// country, provider), Find and Find More, a line that says when the directory cannot be reached,
// a sortable table of the results and a context menu that adds them to the address book. At most
// one at a time: Show brings an open one to the front with its results; closing cancels the
// running request and drops the search with its results. Main thread only.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QTableView>

#include <memory>

namespace telvaro::contacts {
class NAddrBook;
}
namespace telvaro::contacts::search {
class NSearch;
}

namespace telvaro::ui {

class NSearchWnd : public QObject {
    Q_OBJECT
  public:
    explicit NSearchWnd(contacts::NAddrBook& book, QObject* parent = nullptr);
    ~NSearchWnd() override;

    // Opens the window with a new search, or brings the open one to the front.
    void Show();
    // Closes the window as its close button does.
    void Close();

    // Find (tag 1) with the query the form shows, or Find More (tag 2).
    void Search(int tag);
    // The context menu's item: the selected results go to the address book.
    void CtxMenu();

    // The country pop-up's item for the user's country: GetUserCountry plus the two items before
    // the country names; -1 when the user's country is not among them.
    static int UserCountryItem(int userCountry);

    // ---- what the window shows (null while it is closed) ----------------------------------------
    contacts::search::NSearch* Searcher() const { return search_.get(); }
    QWidget* Window() const { return iWindow; }
    QTableView* Browser() const { return iBrowser; }
    QLineEdit* NameField() const { return iName; }
    QLineEdit* NumberField() const { return iNumber; }
    QLineEdit* EmailField() const { return iEmail; }
    QLineEdit* CityField() const { return iCity; }
    QComboBox* SexPopup() const { return iSex; }
    QComboBox* CountryPopup() const { return iCountry; }
    QComboBox* ProviderPopup() const { return iProvider; }
    QPushButton* FindButton() const { return iFind; }
    QPushButton* FindMoreButton() const { return iFindMore; }
    QLabel* StatusLine() const { return status_; }
    QMenu* ContextMenu() const { return menu_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool Load();
    void Forget();
    void FillPopups();
    void ShowStatus();
    void HeaderClicked(int column);
    void ShowSortIndicator();

    contacts::NAddrBook& book_;
    std::unique_ptr<contacts::search::NSearch> search_;
    QPointer<QWidget> iWindow;
    QPointer<QTableView> iBrowser;
    QPointer<QLineEdit> iName, iNumber, iEmail, iCity;
    QPointer<QComboBox> iSex, iCountry, iProvider;
    QPointer<QPushButton> iFind, iFindMore;
    QPointer<QLabel> status_;
    QPointer<QMenu> menu_;
};

}  // namespace telvaro::ui
