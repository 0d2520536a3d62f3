// The peers window offscreen over a real TLBonjour (no Avahi daemon: its system bus is a path
// that does not exist) and a real address book in a temporary home. Rows come in as the browser
// hands them over; the end-to-end run over a real avahi-daemon is in contacts/peers/tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/peers/NRdvModel.h"
#include "telvaro/contacts/peers/TLBonjour.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/ui/contacts/NBonjourWnd.h"
#include "telvaro/ui/contacts/NBrowserCell.h"

namespace {

namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
using telvaro::contacts::NAddrBook;
using telvaro::contacts::peers::NRdvModel;
using telvaro::contacts::peers::NRdvRow;
using telvaro::contacts::peers::TLBonjour;
using telvaro::ui::NBonjourWnd;

int Count(const QImage& image, const QRect& rect, bool (*ink)(QColor)) {
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) n += ink(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}
bool Blue(QColor c) {
    return c.blue() > 150 && c.red() < 120;
}

NRdvRow Peer(const QString& name, const QString& spec, const QString& addr = "127.0.0.1") {
    NRdvRow row;
    row.iName = name;
    row.iDomain = "local";
    row.iIPAddr = addr;
    row.iSpec = spec;
    row.iPort = 5060;
    return row;
}

class PeersWnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(),
                 1);
        book_ = std::make_unique<NAddrBook>(home_ / "AddrBook");
        bonjour_ = std::make_unique<TLBonjour>();
        bonjour_->SetAddressBook(book_.get());
        wnd_ = std::make_unique<NBonjourWnd>(*bonjour_);
    }
    void TearDown() override {
        wnd_.reset();
        bonjour_.reset();
        book_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void Select(std::initializer_list<int> rows) {
        QItemSelectionModel* s = wnd_->Browser()->selectionModel();
        s->clearSelection();
        for (int r : rows)
            s->select(bonjour_->Model()->index(r, 0),
                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
        if (rows.size() > 0)
            s->setCurrentIndex(bonjour_->Model()->index(*rows.begin(), 0),
                               QItemSelectionModel::NoUpdate);
    }
    QStringList Contacts() const {
        QStringList out;
        for (const auto& row : book_->Nodes())
            out << row->iName + "|" + row->iNumber + "|" + row->iServer;
        return out;
    }

    tk::TempDir home_{"ui-peers"};
    std::unique_ptr<NAddrBook> book_;
    std::unique_ptr<TLBonjour> bonjour_;
    std::unique_ptr<NBonjourWnd> wnd_;
};

TEST_F(PeersWnd, ListsPeersAndCallsOrAddsOnlyThoseWithAFullSpec) {
    bonjour_->AddFoundHost(Peer("Office", "Anna\n55\nsip.example"));
    bonjour_->AddFoundHost(Peer("Lab", "Bob only"));
    bonjour_->AddFoundHost(Peer("Den", "<b>Eve</b>\n7\nx.test"));
    bonjour_->AddFoundHost(Peer("Attic", QString("Mal\n1\x07\nh.test")));
    // The Bonjour button: the window opens (browsing cannot start without a daemon).
    bonjour_->Show();
    ASSERT_TRUE(wnd_->Window());
    EXPECT_TRUE(wnd_->Window()->isVisible());
    ASSERT_EQ(wnd_->Browser()->model(), bonjour_->Model());
    EXPECT_EQ(wnd_->Browser()->itemDelegateForColumn(0), wnd_->Cell());

    // New peers go second to last: Office, Lab, Den, Attic list as Lab, Den, Attic, Office.
    QStringList shown;
    for (int r = 0; r < bonjour_->Model()->rowCount(); ++r)
        shown << bonjour_->Model()->index(r, 0).data().toString();
    EXPECT_EQ(shown, QStringList({"Bob only", "<b>Eve</b>\n7@x.test", QString("Mal\n1\x07@h.test"),
                                  "Anna\n55@sip.example"}));

    QSignalSpy calls(bonjour_.get(), &TLBonjour::CallRequested);
    const struct {
        int row;
        const char* user;  // nullptr: no call
        const char* server;
    } cases[] = {
        {3, "55", "sip.example"}, {1, "7", "x.test"}, {0, nullptr, nullptr}, {2, nullptr, nullptr}};
    for (const auto& c : cases) {
        calls.clear();
        Select({c.row});
        wnd_->DoubleClick();
        if (c.user == nullptr) {
            EXPECT_EQ(calls.size(), 0) << c.row;
        } else {
            ASSERT_EQ(calls.size(), 1) << c.row;
            EXPECT_EQ(calls[0][0].toString(), c.user);
            EXPECT_EQ(calls[0][1].toString(), c.server);
        }
    }
    // A real double-click on a row calls that row's peer.
    calls.clear();
    const QRect office = wnd_->Browser()->visualRect(bonjour_->Model()->index(3, 0));
    QTest::mouseClick(wnd_->Browser()->viewport(), Qt::LeftButton, {}, office.center());
    QTest::mouseDClick(wnd_->Browser()->viewport(), Qt::LeftButton, {}, office.center());
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0][0].toString(), "55");

    // Adding every row takes only the callable ones, in row order, into the real store.
    Select({3, 0, 1, 2});
    wnd_->AddToAB();
    // Each goes to the top, so the last added leads.
    EXPECT_EQ(Contacts(), QStringList({"Anna|55|sip.example", "<b>Eve</b>|7|x.test"}));
    ASSERT_TRUE(book_->SaveAll());
    book_ = std::make_unique<NAddrBook>(home_ / "AddrBook");
    QStringList stored = Contacts();
    stored.sort();
    EXPECT_EQ(stored, QStringList({"<b>Eve</b>|7|x.test", "Anna|55|sip.example"}));
    bonjour_->SetAddressBook(book_.get());

    // The context menu offers the item only for a selection that holds a callable peer.
    Select({0});
    emit wnd_->Browser()->customContextMenuRequested(QPoint(5, 5));
    ASSERT_TRUE(wnd_->ContextMenu());
    EXPECT_FALSE(wnd_->ContextMenu()->actions().at(0)->isEnabled());
    wnd_->ContextMenu()->hide();
    Select({0, 3});
    emit wnd_->Browser()->customContextMenuRequested(QPoint(5, 5));
    EXPECT_TRUE(wnd_->ContextMenu()->actions().at(0)->isEnabled());
    wnd_->ContextMenu()->hide();

    // Markup from a peer is drawn and tipped as text.
    QTableView* view = wnd_->Browser();
    const QRect eve = view->visualRect(bonjour_->Model()->index(1, 0));
    QHelpEvent tip(QEvent::ToolTip, eve.center(), view->viewport()->mapToGlobal(eve.center()));
    QApplication::sendEvent(view->viewport(), &tip);
    EXPECT_TRUE(QToolTip::text().contains("&lt;b&gt;Eve&lt;/b&gt;"))
        << QToolTip::text().toStdString();
}

TEST_F(PeersWnd, ClosingHidesTheWindowKeepsTheRowsAndTellsWhenDiscoveryIsUnavailable) {
    bonjour_->AddFoundHost(Peer("Office", "Anna\n55\nsip.example"));
    // Opened before any Avahi client was tried: nothing to report yet.
    wnd_->Show();
    QWidget* first = wnd_->Window();
    ASSERT_TRUE(first);
    EXPECT_TRUE(wnd_->Notice()->isHidden());
    // The button tries the daemon, finds none and the open window says so.
    QSignalSpy availability(bonjour_.get(), &TLBonjour::AvailabilityChanged);
    bonjour_->Show();
    EXPECT_EQ(availability.size(), 1);
    EXPECT_FALSE(bonjour_->Available());
    EXPECT_FALSE(bonjour_->Searching());
    EXPECT_FALSE(wnd_->Notice()->isHidden());
    EXPECT_FALSE(wnd_->Notice()->text().isEmpty());

    first->resize(360, 260);
    QApplication::processEvents();
    const fs::path dir = fs::path(TELVARO_BINARY_DIR) / "Testing";
    fs::create_directories(dir);
    first->grab().save(QString::fromStdString((dir / "ui_contacts_bonjour.png").string()));

    // The row shows the icon (the bundled computer's blue screen) and the blue title.
    QTableView* view = wnd_->Browser();
    const QRect cell = view->visualRect(bonjour_->Model()->index(0, 0));
    const QImage shot = view->viewport()->grab().toImage();
    const int slice = wnd_->Cell()->SliceWidth(bonjour_->Model()->index(0, 0));
    ASSERT_GT(slice, 32);
    EXPECT_GT(Count(shot, QRect(cell.left(), cell.top(), slice, cell.height()), Blue), 60);
    EXPECT_GT(Count(shot, QRect(cell.left() + slice, cell.top(), cell.width() - slice, 16), Blue),
              20);

    // The close button hides the window; the rows stay and the same window comes back.
    first->close();
    EXPECT_FALSE(first->isVisible());
    bonjour_->Show();
    EXPECT_EQ(wnd_->Window(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(view->model()->rowCount(), 1);
    EXPECT_FALSE(wnd_->Notice()->isHidden());
}

}  // namespace
