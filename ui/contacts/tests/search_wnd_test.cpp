// The directory-search window offscreen against a small HTTP server of the test's own on
// loopback, with a real address book in a temporary home. The user's locale is Canadian English.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/search/NSearch.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/testkit/test_main.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/ui/contacts/NSearchWnd.h"

namespace {

namespace tk = telvaro::testkit;
namespace fs = std::filesystem;
using telvaro::contacts::NAddrBook;
using telvaro::contacts::search::NSearch;
using telvaro::ui::NSearchWnd;

// Answers every request with `status` and `body`, or holds it unanswered; keeps the bodies.
class Directory : public QObject {
  public:
    // Listens on loopback with port 0, so the system picks a free port that Host reads back. Each
    // accepted connection gets its own heap buffer `got`, shared by its two handlers and freed
    // only when that peer disconnects.
    Directory() {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                auto* got = new QByteArray;
                // Counts every closed connection, which lets a test see that a request was
                // dropped. The socket goes through deleteLater because this runs inside the
                // socket's own signal.
                connect(s, &QTcpSocket::disconnected, this, [this, s, got] {
                    ++closed;
                    delete got;
                    s->deleteLater();
                });
                // Reads can arrive in pieces, so bytes pile up in `got` and the handler returns
                // early until both the header end and the whole body are there.
                connect(s, &QTcpSocket::readyRead, this, [this, s, got] {
                    *got += s->readAll();
                    const qsizetype end = got->indexOf("\r\n\r\n");
                    if (end < 0) return;
                    qsizetype length = 0;
                    // Header lines are split on '\n', so each keeps its '\r', and trimmed removes
                    // it. mid(15) skips the 15 characters of "content-length:". With no such
                    // header the length stays 0.
                    for (const QByteArray& line : got->left(end).split('\n'))
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toLongLong();
                    // For example, a header ending at offset 100 with length 40 needs 144 bytes
                    // before the body is taken.
                    if (got->size() < end + 4 + length) return;
                    // The body is recorded before the hold check, so a test can wait on
                    // bodies.size() even for a request that gets no answer.
                    bodies << got->mid(end + 4, length);
                    // With hold set, the request stays open and unanswered, which lets a test
                    // close the window in the middle of a search.
                    if (hold) return;
                    // The reply states its length and closes the connection, so the client sees
                    // where the body ends, and the disconnected handler runs.
                    s->write("HTTP/1.1 " + QByteArray::number(status) +
                             " X\r\nContent-Type: text/plain\r\nContent-Length: " +
                             QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" +
                             body);
                    s->disconnectFromHost();
                });
            }
        });
    }
    QString Host() const { return QStringLiteral("127.0.0.1:%1").arg(server_.serverPort()); }

    // These fields are read when each request completes, so a test can change the status, body or
    // hold between searches.
    int status = 200;
    QByteArray body;
    bool hold = false;
    QList<QByteArray> bodies;
    int closed = 0;

  private:
    QTcpServer server_;
};

class SearchWnd : public ::testing::Test {
  protected:
    // The environment is set before the address book and window are built. The directory has to
    // exist before TELVARO_REGISTRATION_HOST is set, because its port goes into that value.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        directory_ = std::make_unique<Directory>();
        qputenv("TELVARO_REGISTRATION_HOST", directory_->Host().toUtf8());
        qputenv("TELVARO_PLENARO_SIP_HOST", "sip.plenaro.test");
        book_ = std::make_unique<NAddrBook>(home_ / "AddrBook");
        wnd_ = std::make_unique<NSearchWnd>(*book_);
    }
    // Deferred deletions are flushed while the server still exists, and the directory is reset
    // last.
    void TearDown() override {
        wnd_.reset();
        book_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        directory_.reset();
    }
    // Waits up to 20 s for the current search to stop and returns false on timeout. It needs a
    // live searcher, since Searcher() is dereferenced.
    bool Done() {
        return QTest::qWaitFor([&] { return !wnd_->Searcher()->Running(); }, 20000);
    }
    // Reads through the view's model, so the row order is the displayed order, which sorting can
    // change.
    QString Cell(int row, int column) const {
        return wnd_->Browser()->model()->index(row, column).data().toString();
    }

    tk::TempDir home_{"ui-search"};
    std::unique_ptr<Directory> directory_;
    std::unique_ptr<NAddrBook> book_;
    std::unique_ptr<NSearchWnd> wnd_;
};

TEST_F(SearchWnd, TheFormMakesTheQueryAndTheTableShowsWhatCameBack) {
    wnd_->Show();
    QWidget* window = wnd_->Window();
    ASSERT_TRUE(window);
    wnd_->Show();
    EXPECT_EQ(wnd_->Window(), window) << "one window at a time";

    // Any country, a separator, the 221 names; the user's own country chosen.
    QComboBox* country = wnd_->CountryPopup();
    ASSERT_EQ(country->count(), 2 + 221);
    EXPECT_EQ(country->itemText(2), "United States");
    EXPECT_EQ(country->currentText(), "Canada");
    EXPECT_EQ(country->currentIndex(), NSearchWnd::UserCountryItem(1));
    EXPECT_FALSE(wnd_->FindMoreButton()->isEnabled());

    wnd_->NameField()->setText("Ann & Bo");
    wnd_->CityField()->setText(QString::fromUtf8("Łódź"));
    wnd_->SexPopup()->setCurrentIndex(wnd_->SexPopup()->findData(2));
    wnd_->ProviderPopup()->setCurrentIndex(wnd_->ProviderPopup()->findText("Plenaro"));
    country->setCurrentIndex(country->findText("Poland"));
    directory_->body = QString::fromUtf8(
                           "1.0&0&skip&Ann&48221&F&PL&ann@x.test&Łódź&4&"
                           "<b>Bo</b>&9&M&PL&bo@x.test&Łódź&7&")
                           .toUtf8();
    QTest::mouseClick(wnd_->FindButton(), Qt::LeftButton);
    ASSERT_TRUE(Done());
    ASSERT_EQ(directory_->bodies.size(), 1);
    // The expected body traces the form: "Ann & Bo" becomes Ann%20%26%20Bo, Łódź becomes its UTF-8
    // bytes percent-encoded, the sex item with data 2 goes as gender=F, and Plenaro goes as
    // prov=4.
    EXPECT_EQ(directory_->bodies[0],
              "ver=0.0&code=10&user=Ann%20%26%20Bo&number=&gender=F&country=Poland&email=&"
              "city=%C5%81%C3%B3d%C5%BA&prov=4&from=1&");

    ASSERT_EQ(wnd_->Browser()->model()->rowCount(), 2);
    EXPECT_EQ(Cell(0, 0), "<b>Bo</b>");
    EXPECT_EQ(Cell(1, 6), "Plenaro");
    EXPECT_EQ(Cell(0, 6), "?");
    EXPECT_EQ(Cell(1, 2), "ann@x.test");
    EXPECT_FALSE(wnd_->FindMoreButton()->isEnabled()) << "the last page";
    EXPECT_TRUE(wnd_->StatusLine()->text().isEmpty());

    // A click on the number header sorts by number and shows it; the selection follows its row.
    wnd_->Browser()->selectRow(1);
    QHeaderView* header = wnd_->Browser()->horizontalHeader();
    // Clicks the middle of section 1 in viewport coordinates, which is the number column's header.
    const int x = header->sectionViewportPosition(1) + header->sectionSize(1) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    EXPECT_EQ(header->sortIndicatorSection(), 1);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    // Row 1 holds Ann before sorting. After the descending click Ann is first and the one selected
    // row is row 0, so the selection moved with its row.
    EXPECT_EQ(Cell(0, 0), "<b>Bo</b>");
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(Cell(0, 0), "Ann");
    ASSERT_EQ(wnd_->Browser()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(wnd_->Browser()->selectionModel()->selectedRows()[0].row(), 0);

    // The screenshot is saved under the build's Testing directory and is never compared against
    // anything.
    window->resize(760, 420);
    QApplication::processEvents();
    const fs::path dir = fs::path(TELVARO_BINARY_DIR) / "Testing";
    fs::create_directories(dir);
    window->grab().save(QString::fromStdString((dir / "ui_contacts_search.png").string()));

    // Both results go to the address book; the one of Plenaro with its SIP host.
    wnd_->Browser()->selectAll();
    // Called with every row selected, it adds both results. Node 1 is Ann, and its server comes
    // from TELVARO_PLENARO_SIP_HOST set in SetUp.
    wnd_->CtxMenu();
    ASSERT_EQ(book_->Nodes().size(), 2u);
    EXPECT_EQ(book_->Nodes()[1]->iNumber, "48221");
    EXPECT_EQ(book_->Nodes()[1]->iServer, "sip.plenaro.test");
    EXPECT_EQ(book_->Nodes()[0]->iServer, "");

    // An error page says that the directory could not be reached.
    directory_->status = 500;
    QTest::mouseClick(wnd_->FindButton(), Qt::LeftButton);
    ASSERT_TRUE(Done());
    EXPECT_EQ(wnd_->StatusLine()->text(), telvaro::strings::Localized("SrchUnreachable"));
    EXPECT_EQ(wnd_->Browser()->model()->rowCount(), 0);
}

// Return in a field presses Find, once.
TEST_F(SearchWnd, ReturnInAFieldSearchesOnce) {
    directory_->body = "1.0&A&skip&Ann&1&F&PL&a@x&c&1&";
    wnd_->Show();
    wnd_->NameField()->setText("Ann");
    QTest::keyClick(wnd_->NameField(), Qt::Key_Return);
    ASSERT_TRUE(Done());
    // Waits a little longer, so a second search started by the same Return would show up as a
    // second body.
    QTest::qWait(300);
    EXPECT_EQ(directory_->bodies.size(), 1);
    EXPECT_EQ(wnd_->Browser()->model()->rowCount(), 1);
}

TEST_F(SearchWnd, ClosingDuringARequestEndsItAndDropsTheResults) {
    directory_->body = "1.0&A&skip&Ann&1&F&PL&a@x&c&1&";
    wnd_->Show();
    wnd_->Search(NSearch::kTagFind);
    ASSERT_TRUE(Done());
    ASSERT_EQ(wnd_->Browser()->model()->rowCount(), 1);

    // Holding the reply and waiting for the second body ensures the window closes while the
    // find-more request is still open.
    directory_->hold = true;
    wnd_->Search(NSearch::kTagFindMore);
    ASSERT_TRUE(QTest::qWaitFor([&] { return directory_->bodies.size() == 2; }, 10000));
    const int closedBefore = directory_->closed;
    wnd_->Window()->close();
    // Closing drops both the window and its searcher, so both read as null afterwards.
    EXPECT_FALSE(wnd_->Window());
    EXPECT_FALSE(wnd_->Searcher());
    // The connection is dropped, and nothing comes back into the closed window.
    EXPECT_TRUE(QTest::qWaitFor([&] { return directory_->closed > closedBefore; }, 10000));
    // This gives a late reply time to arrive if one were still coming.
    QTest::qWait(200);

    // Showing the window again builds a new one, with an empty table and Find More disabled.
    directory_->hold = false;
    wnd_->Show();
    ASSERT_TRUE(wnd_->Window());
    EXPECT_EQ(wnd_->Browser()->model()->rowCount(), 0);
    EXPECT_FALSE(wnd_->FindMoreButton()->isEnabled());
}

// The application reads the locale once, as it starts.
const bool kLocale = telvaro::testkit::AddAppHooks({.before = [] {
    ::setenv("LC_ALL", "en_CA.UTF-8", 1);
    // The hook is registered during static initialisation of kLocale, so LC_ALL is en_CA before
    // the application starts, which is why Canada is preselected in the country popup.
    return true;
}});

}  // namespace
