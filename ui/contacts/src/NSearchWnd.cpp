/*
 * Drives the "Search" window, which queries for people and lets the user add found rows to the
 * address book. Show loads the window on first use through Load. Load looks up the tagged widgets,
 * fills the sex, country and provider pop-ups, and creates an NSearch. That NSearch's model backs
 * the table, and its signals drive the Find More button and the status label. Closing the window
 * through Close, or through its close event caught by eventFilter, cancels the search, detaches
 * the model, drops the widget pointers and the NSearch, and deletes the window later, so the next
 * Show loads a fresh one.
 */
#include "telvaro/ui/contacts/NSearchWnd.h"

#include <QAction>
#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>

#include <algorithm>

#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/search/NSearch.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/signup.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/contacts/NAddrBookWnd.h"

namespace telvaro::ui {

using contacts::search::NSearch;
using strings::Localized;

namespace {

// View tags of "Search".
enum : int {
    // Find and Find More take their tags from NSearch because Search hands the tag straight to
    // NSearch::Search, which tells the two requests apart by it.
    kTagFind = NSearch::kTagFind,
    kTagFindMore = NSearch::kTagFindMore,
    // Tags of the input fields, pop-ups, status label and table in the "Search" layout; Load looks
    // up the static labels by the separate tags 51 to 57.
    kTagName = 11,
    kTagNumber = 12,
    kTagEmail = 13,
    kTagCity = 14,
    kTagSex = 21,
    kTagCountry = 22,
    kTagProvider = 23,
    kTagStatus = 30,
    kTagBrowser = 40,
};

// The country pop-up's items before the names: "any country" and a separator.
constexpr int kCountryLead = 2;

}  // namespace

// Lets the loaded layout build NTableViewAB widgets by class name; it is registered before Load
// can run.
NSearchWnd::NSearchWnd(contacts::NAddrBook& book, QObject* parent) : QObject(parent), book_(book) {
    RegisterWidgetClass(QStringLiteral("NTableViewAB"),
                        [](QWidget* p, const QString&) { return new NTableViewAB(p); });
}

// Only a window still held is deleted here; after Close, iWindow is null and the pending
// deleteLater removes the old window.
NSearchWnd::~NSearchWnd() {
    if (iWindow) {
        iWindow->removeEventFilter(this);
        delete iWindow;
    }
}

// Skips the "any country" item and the separator, so country 0 maps to row 2 and country 5 to row
// 7; a negative country gives -1, which FillPopups leaves unselected.
int NSearchWnd::UserCountryItem(int userCountry) {
    return userCountry < 0 ? -1 : userCountry + kCountryLead;
}

// A failed Load leaves iWindow null, so nothing is shown and the next Show tries again.
void NSearchWnd::Show() {
    if (!iWindow && !Load()) return;
    Present(iWindow);
}

bool NSearchWnd::Load() {
    QWidget* loaded =
        LoadWindow(QStringLiteral("Search"),
                   {Required<QTableView>(kTagBrowser), Required<QLineEdit>(kTagName),
                    Required<QLineEdit>(kTagNumber), Required<QLineEdit>(kTagEmail),
                    Required<QLineEdit>(kTagCity), Required<QComboBox>(kTagSex),
                    Required<QComboBox>(kTagCountry), Required<QComboBox>(kTagProvider),
                    Required<QPushButton>(kTagFind), Required<QPushButton>(kTagFindMore),
                    Required<QLabel>(kTagStatus)});
    // If any required widget is missing, Load returns before any member is set, so the object
    // stays in its unloaded state.
    if (loaded == nullptr) return false;
    iWindow = loaded;
    iBrowser = ViewWithTag<QTableView>(loaded, kTagBrowser);
    iName = ViewWithTag<QLineEdit>(loaded, kTagName);
    iNumber = ViewWithTag<QLineEdit>(loaded, kTagNumber);
    iEmail = ViewWithTag<QLineEdit>(loaded, kTagEmail);
    iCity = ViewWithTag<QLineEdit>(loaded, kTagCity);
    iSex = ViewWithTag<QComboBox>(loaded, kTagSex);
    iCountry = ViewWithTag<QComboBox>(loaded, kTagCountry);
    iProvider = ViewWithTag<QComboBox>(loaded, kTagProvider);
    iFind = ViewWithTag<QPushButton>(loaded, kTagFind);
    iFindMore = ViewWithTag<QPushButton>(loaded, kTagFindMore);
    status_ = ViewWithTag<QLabel>(loaded, kTagStatus);
    iWindow->setWindowTitle(Localized("SrchTitle"));
    SetUpSecondaryWindow(iWindow, iFind);
    // The filter is how a close from the window's own title bar reaches Close.
    iWindow->installEventFilter(this);
    const std::pair<int, const char*> labels[] = {
        {51, "SrchName"}, {52, "SrchNumber"},  {53, "SrchEmail"},   {54, "SrchCity"},
        {55, "SrchSex"},  {56, "SrchCountry"}, {57, "SrchProvider"}};
    for (const auto& [tag, key] : labels)
        SetStaticTextFromResource(ViewWithTag(loaded, tag), QString::fromLatin1(key));
    SetPushButtonTextRes(iFind, QStringLiteral("SrchFind"));
    SetPushButtonTextRes(iFindMore, QStringLiteral("SrchFindMore"));
    // Plain text keeps the status message from being read as markup.
    status_->setTextFormat(Qt::PlainText);
    FillPopups();

    // Each load gets its own NSearch; Forget destroys it on close, so no request outlives its
    // window.
    search_ = std::make_unique<NSearch>();
    search_->SetAddressBook(&book_);
    // The button takes the current state now, and later changes arrive through the connection on
    // the next line.
    iFindMore->setEnabled(search_->FindMoreEnabled());
    connect(search_.get(), &NSearch::FindMoreEnabledChanged, iFindMore, &QWidget::setEnabled);
    connect(search_.get(), &NSearch::StatusChanged, this, &NSearchWnd::ShowStatus);
    connect(iFind, &QAbstractButton::clicked, this, [this] { Search(kTagFind); });
    connect(iFindMore, &QAbstractButton::clicked, this, [this] { Search(kTagFindMore); });

    // The vertical header is hidden and widths are set per column; the last section stretches to
    // fill the view.
    iBrowser->setModel(search_->Model());
    iBrowser->verticalHeader()->hide();
    QHeaderView* header = iBrowser->horizontalHeader();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setHighlightSections(false);
    header->setStretchLastSection(true);
    const std::pair<int, int> widths[] = {
        {contacts::search::kColumnName, 150},  {contacts::search::kColumnNumber, 100},
        {contacts::search::kColumnEmail, 150}, {contacts::search::kColumnCountry, 90},
        {contacts::search::kColumnGender, 60}, {contacts::search::kColumnCity, 100}};
    for (const auto& [column, width] : widths) header->resizeSection(column, width);
    iBrowser->verticalHeader()->setDefaultSectionSize(22);
    connect(header, &QHeaderView::sectionClicked, this, &NSearchWnd::HeaderClicked);
    // Shows NSearch's current sort column and order before any header click.
    ShowSortIndicator();

    // The menu is a child of the table, so it goes with the window; Forget only clears the
    // pointer.
    menu_ = new QMenu(iBrowser);
    QAction* add = menu_->addAction(Localized("SrchAddToAB"));
    connect(add, &QAction::triggered, this, &NSearchWnd::CtxMenu);
    connect(iBrowser, &QWidget::customContextMenuRequested, this, [this, add](const QPoint& at) {
        // Add to Address Book is enabled per popup, only while rows are selected; the click point
        // is mapped from viewport to global coordinates.
        add->setEnabled(iBrowser->selectionModel()->hasSelection());
        menu_->popup(iBrowser->viewport()->mapToGlobal(at));
    });
    // Clears or sets the status label to match the new search's state at once.
    ShowStatus();
    return true;
}

void NSearchWnd::FillPopups() {
    iSex->clear();
    // The item data 0, 1 and 2 is what Search sends as the sex of the query.
    iSex->addItem(Localized("SrchAnySex"), 0);
    iSex->addItem(Localized("SrchMale"), 1);
    iSex->addItem(Localized("SrchFemale"), 2);

    iCountry->clear();
    iCountry->addItem(Localized("SrchAnyCountry"), 0);
    // Rows 0 and 1 are the kCountryLead items that UserCountryItem skips.
    iCountry->insertSeparator(1);
    iCountry->addItems(prefs::CountryNames());
    iCountry->setMaxVisibleItems(20);
    const int mine = UserCountryItem(prefs::GetUserCountry());
    // An out-of-range country index leaves the selection on "any country".
    if (mine >= 0 && mine < iCountry->count()) iCountry->setCurrentIndex(mine);

    iProvider->clear();
    // "Any provider" carries -1, the same value Search sends for row 0.
    iProvider->addItem(Localized("SrchAnyProvider"), -1);
    for (int code : {1, 2, 4}) iProvider->addItem(contacts::search::ProviderName(code), code);
}

void NSearchWnd::Search(int tag) {
    if (!search_) return;
    NSearch::Query query;
    // Only Find reads the fields; Find More sends a default Query and leaves the follow-up to
    // NSearch.
    if (tag == kTagFind) {
        query.name = iName->text();
        query.number = iNumber->text();
        query.email = iEmail->text();
        query.city = iCity->text();
        query.sex = iSex->currentData().toInt();
        // Row 0 ("any country") is sent as an empty name; any other row is sent as its shown
        // country name.
        query.country = iCountry->currentIndex() <= 0 ? QString() : iCountry->currentText();
        query.provider = iProvider->currentIndex() <= 0 ? -1 : iProvider->currentData().toInt();
    }
    search_->Search(tag, query);
}

void NSearchWnd::ShowStatus() {
    // Guards against a status signal arriving after Forget has cleared the label and the search.
    if (!status_ || !search_) return;
    const bool unreachable = search_->CurrentStatus() == NSearch::Status::Unreachable;
    status_->setText(unreachable ? Localized("SrchUnreachable") : QString());
}

void NSearchWnd::CtxMenu() {
    if (!iBrowser || !search_) return;
    QList<int> rows;
    // Only the row numbers of the selected rows are passed on, in selection order; NSearch maps
    // them to its results.
    for (const QModelIndex& at : iBrowser->selectionModel()->selectedRows()) rows << at.row();
    search_->AddToAB(rows);
}

void NSearchWnd::HeaderClicked(int column) {
    if (!search_) return;
    // NSearch decides the new sort column and direction; the header only mirrors them afterwards.
    search_->SortBy(column);
    ShowSortIndicator();
}

void NSearchWnd::ShowSortIndicator() {
    if (!iBrowser || !search_) return;
    iBrowser->horizontalHeader()->setSortIndicator(search_->SortColumn(), search_->SortDescending()
                                                                              ? Qt::DescendingOrder
                                                                              : Qt::AscendingOrder);
}

void NSearchWnd::Close() {
    if (!iWindow) return;
    // The window is kept locally because Forget clears iWindow before the window is hidden and
    // deleted.
    QWidget* window = iWindow;
    // The running request ends here: nothing it might still send reaches the closed window.
    if (search_) search_->Cancel();
    // Detaching the model before Forget resets the search keeps the view from showing a model that
    // is being torn down.
    if (iBrowser) iBrowser->setModel(nullptr);
    Forget();
    // The filter comes off first, so the hide and later events no longer reach this object.
    window->removeEventFilter(this);
    window->hide();
    // Deletion is deferred because Close can run inside eventFilter while the window is still
    // dispatching its own close event.
    window->deleteLater();
}

void NSearchWnd::Forget() {
    // Clears every pointer so later calls see the unloaded state; the widgets themselves die with
    // the window.
    iWindow = nullptr;
    iBrowser = nullptr;
    iName = iNumber = iEmail = iCity = nullptr;
    iSex = iCountry = iProvider = nullptr;
    iFind = iFindMore = nullptr;
    status_ = nullptr;
    menu_ = nullptr;
    // The view goes later than the search: it must not keep showing the search's model.
    search_.reset();
}

bool NSearchWnd::eventFilter(QObject* watched, QEvent* event) {
    // After Close the event still goes on to the base filter, which lets the window handle its
    // close normally.
    if (watched == iWindow && event->type() == QEvent::Close) Close();
    return QObject::eventFilter(watched, event);
}

}  // namespace telvaro::ui
