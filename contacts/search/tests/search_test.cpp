// The directory search against the scripted web server on loopback (the test kit's web_stub.py),
// over plain HTTP and, behind a redirect, HTTPS with a certificate authority made for each run;
// results added to a real address-book file.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTest>

#include <memory>

#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/search/NSearch.h"
#include "telvaro/prefs/web/NHttpConnector.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/web_stub.h"

namespace {

namespace tk = telvaro::testkit;
namespace srch = telvaro::contacts::search;
using namespace std::chrono_literals;
using srch::NSearch;
using srch::NSearchRow;
using telvaro::contacts::NAddrBook;
using Items = std::vector<std::pair<QString, QString>>;
using Status = NSearch::Status;

// A reply of the directory: "1.0&<status>&skip&" and records of seven fields.
QString Reply(const QString& status, const QStringList& records = {}) {
    // The body is the version, the status and a skipped field, each followed by '&', then every
    // record's fields.
    QString body = "1.0&" + status + "&skip&";
    for (const QString& r : records) body += r + "&";
    return body;
}
QString Record(const QString& name, const QString& number, int provider = 1) {
    return QStringList{name,
                       number,
                       "F",
                       "Poland",
                       name.toLower() + "@x.test",
                       "Gdańsk",
                       QString::number(provider)}
        .join('&');
}

class Directory : public ::testing::Test {
  protected:
    // Runs once after the whole suite: deletes the connector's shared network object, then waits
    // so queued events are processed.
    static void TearDownTestSuite() {
        delete NHttpConnector::Network();
        QTest::qWait(200);
    }

    void SetUp() override {
        // The stub runs under python3, and openssl is needed for the per-run certificate
        // authority.
        ASSERT_TRUE(tk::HaveProgram("openssl") && tk::HaveProgram("python3"));
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        // Must come before the stub starts, because its listen spec names server.pem and
        // server.key.
        MakeCertificates();
        port_ = tk::FreeTcpPort();
        // Writes an empty route table so the stub has a file to read at start; later tests replace
        // it.
        Routes({});
        // The listen spec is "port:certificate:key"; the stub process is limited to 240 s.
        stub_ = tk::StartWebStub(
            dir_.path(),
            {std::to_string(port_) + ":" + Path("server.pem") + ":" + Path("server.key")}, 240s);
        ASSERT_TRUE(stub_) << tk::ReadFile(dir_ / "stub.log");
        host_ = QStringLiteral("127.0.0.1:%1").arg(port_);
        // Points the registration server at the stub. Serve later appends a per-turn path to this
        // host.
        qputenv("TELVARO_REGISTRATION_HOST", host_.toUtf8());
        // Lets the HTTPS leg of the redirect test pass certificate checks.
        tk::TrustTestAuthority(dir_.path());
        search_ = std::make_unique<NSearch>();
    }
    void TearDown() override {
        // The NSearch goes first, then the deferred deletions of its requests are run by hand,
        // since no event loop runs after the test.
        search_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void MakeCertificates() { ASSERT_EQ(tk::MakeTestAuthority(dir_.path()), ""); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void Routes(const QJsonObject& routes) {
        QSaveFile f(QString::fromStdString(Path("routes.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(routes).toJson());
        ASSERT_TRUE(f.commit());
    }
    // Replies to the directory, one per request in turn (the last repeats). The stub counts its
    // turns per path, so each call serves a path of its own.
    void Serve(const QJsonArray& replies) {
        // Each call gets a fresh path ("/1/tlreg.php", then "/2/tlreg.php"), so the stub's turn
        // count for it starts again at the first reply.
        ++turn_;
        path_ = QStringLiteral("/%1/tlreg.php").arg(turn_);
        Routes({{path_, replies}});
        qputenv("TELVARO_REGISTRATION_HOST", (host_ + "/" + QString::number(turn_)).toUtf8());
    }
    // One scripted reply: its HTTP status and body text.
    static QJsonObject Body(const QString& text, int status = 200) {
        return {{"status", status}, {"body", text}};
    }

    std::vector<QJsonObject> Requests() const { return tk::ReadWebStubRequests(dir_.path()); }
    // The form as received, as ordered pairs, so comparing two Items checks both order and values.
    static Items Form(const QJsonObject& request) {
        Items out;
        for (const QJsonValue& pair : request["form_items"].toArray())
            out.emplace_back(pair[0].toString(), pair[1].toString());
        return out;
    }
    static QString FormValue(const QJsonObject& request, const QString& key) {
        for (const auto& [k, v] : Form(request))
            if (k == key) return v;
        return "<none>";
    }

    // Presses a button and waits for its request to end.
    void Press(int tag, const NSearch::Query& q = {}) {
        // Waits up to 20 s for Running() to become false. A request that could not be made ends at
        // once.
        search_->Search(tag, q);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !search_->Running(); }, 20000));
    }
    QStringList Names() const {
        QStringList names;
        for (const NSearchRow& r : search_->Nodes()) names << r.iValues[0];
        return names;
    }

    tk::TempDir dir_{"telvaro-search"};
    std::unique_ptr<tk::Process> stub_;
    int port_ = 0;
    int turn_ = 0;
    QString host_, path_;
    std::unique_ptr<NSearch> search_;
};

TEST_F(Directory, PagesOfFiftyKeepEarlierRowsAndSendTheQueryAsTyped) {
    // Page 1 has two rows, page 2 one row and page 3 none; the last reply also serves every later
    // request.
    Serve({Body(Reply("A", {Record("Bob", "10"), Record("Ann", "9")})),
           Body(Reply("A", {Record("Cy", "11")})), Body(Reply("A"))});
    NSearch::Query q;
    // The fields carry '&', '=', '+', '%', spaces and non-ASCII letters; the form check below
    // expects each back from the stub exactly as typed.
    q.name = QString::fromUtf8("a&b=c+d%e Łódź");
    q.number = "+48 12";
    q.email = "x+y@z.test";
    q.city = QString::fromUtf8("Zürich & co");
    q.country = QString::fromUtf8("Côte d'Ivoire");
    q.sex = 2;
    q.provider = 4;
    // Find More starts off and only a Find turns it on.
    EXPECT_FALSE(search_->FindMoreEnabled());
    Press(NSearch::kTagFind, q);
    EXPECT_EQ(search_->CurrentStatus(), Status::Done);
    EXPECT_TRUE(search_->FindMoreEnabled());
    // Shown sorted by name.
    EXPECT_EQ(Names(), QStringList({"Ann", "Bob"}));

    // The second page is appended, then resorted by name.
    Press(NSearch::kTagFindMore);
    EXPECT_EQ(Names(), QStringList({"Ann", "Bob", "Cy"}));
    // Find More while its page loads sends nothing.
    search_->Search(NSearch::kTagFindMore);
    search_->Search(NSearch::kTagFindMore);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !search_->Running(); }, 20000));
    EXPECT_EQ(Names(), QStringList({"Ann", "Bob", "Cy"}));
    EXPECT_EQ(search_->From(), 101);

    const std::vector<QJsonObject> sent = Requests();
    // One request per page: Find, and two Find Mores.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["path"].toString(), path_);
    // The form the stub decoded, in the order it was sent, with the request type 10 and the first
    // result as "from".
    EXPECT_EQ(Form(sent[0]), (Items{{"ver", "0.0"},
                                    {"code", "10"},
                                    {"user", q.name},
                                    {"number", "+48 12"},
                                    {"gender", "F"},
                                    {"country", q.country},
                                    {"email", "x+y@z.test"},
                                    {"city", q.city},
                                    {"prov", "4"},
                                    {"from", "1"}}));
    EXPECT_EQ(FormValue(sent[1], "from"), "51");
    EXPECT_EQ(FormValue(sent[2], "from"), "101");
    EXPECT_EQ(FormValue(sent[2], "user"), q.name);
    // The plain "http" route: no redirect is set up in this test.
    EXPECT_FALSE(sent[0]["tls"].toBool());

    // A new Find with any gender and provider sends them empty and starts from 1 again.
    Press(NSearch::kTagFind, {});
    // The repeated empty page answers this Find, so the table is left empty.
    const QJsonObject fresh = Requests().back();
    EXPECT_EQ(FormValue(fresh, "gender"), "");
    EXPECT_EQ(FormValue(fresh, "prov"), "");
    EXPECT_EQ(FormValue(fresh, "from"), "1");
    EXPECT_TRUE(Names().isEmpty());
}

TEST_F(Directory, FindDuringASlowPageDropsItAndNoStaleRowAppears) {
    // The first page arrives in two pieces, 1.5 s apart; the second query's at once.
    const QString slow = Reply("A", {Record("Stale", "1")}) + QString(6000, 'x') + "&";
    Serve({QJsonObject{{"status", 200}, {"body", slow}, {"pace", 1.5}},
           Body(Reply("0", {Record("Fresh", "2")}))});
    search_->Search(NSearch::kTagFind, {});
    // Waits until the stub has logged the first request, so the next Find surely replaces a
    // running one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Requests().size() == 1; }, 10000));
    NSearch::Query q;
    q.name = "fresh";
    // This Find cancels the slow request. Its remaining body, if delivered, is dropped by both the
    // cancelled flag and the request_ check.
    Press(NSearch::kTagFind, q);
    EXPECT_EQ(Names(), QStringList({"Fresh"}));
    // Long after the first page would have ended.
    QTest::qWait(2500);
    EXPECT_EQ(Names(), QStringList({"Fresh"}));
    EXPECT_EQ(Requests().size(), 2u);
    // This test expects the "0" status reply to end paging.
    EXPECT_FALSE(search_->FindMoreEnabled());
}

TEST_F(Directory, LastPageDisablesFindMoreUntilTheNextFind) {
    // A status of "A0" is expected to mark the last page, unlike "A".
    Serve({Body(Reply("A0", {Record("Ann", "1"), Record("Bob", "2")}))});
    Press(NSearch::kTagFind, {});
    EXPECT_EQ(Names(), QStringList({"Ann", "Bob"}));
    EXPECT_FALSE(search_->FindMoreEnabled());
    // With Find More off, Search returns without starting anything. The wait then gives a stray
    // request time to reach the stub.
    search_->Search(NSearch::kTagFindMore);
    EXPECT_FALSE(search_->Running());
    QTest::qWait(200);
    EXPECT_EQ(Requests().size(), 1u);
    Serve({Body(Reply("A", {Record("Cy", "3")}))});
    // A new Find on a fresh path turns Find More back on.
    Press(NSearch::kTagFind, {});
    EXPECT_TRUE(search_->FindMoreEnabled());
    EXPECT_EQ(Names(), QStringList({"Cy"}));
}

TEST_F(Directory, RepliesThatAddNothingAndFailuresThatSaySo) {
    // No stub listens on this port, so the connection is refused.
    const int dead = tk::FreeTcpPort();
    const struct {
        const char* what;
        QJsonObject reply;
        bool deadPort;
        Status status;
    } cases[] = {
        {"empty", Body(""), false, Status::Done},
        {"malformed", Body("<html>nothing here</html>"), false, Status::Done},
        {"short record", Body("1.0&A&skip&Ann&1&F&"), false, Status::Done},
        {"server error", Body(Reply("A", {Record("Ann", "1")}), 500), false, Status::Unreachable},
        {"dead port", Body(""), true, Status::Unreachable},
    };
    // Each case uses a new path and a new Find; the table is cleared by that Find, so an empty
    // Nodes() means the reply added nothing.
    for (const auto& c : cases) {
        Serve({c.reply});
        if (c.deadPort)
            qputenv("TELVARO_REGISTRATION_HOST", QStringLiteral("127.0.0.1:%1").arg(dead).toUtf8());
        Press(NSearch::kTagFind, {});
        EXPECT_EQ(search_->CurrentStatus(), c.status) << c.what;
        EXPECT_TRUE(search_->Nodes().empty()) << c.what;
    }

    // A page that cannot be fetched is asked for again by the next Find More.
    Serve({Body(Reply("A", {Record("Ann", "1")})), Body("", 503),
           Body(Reply("A", {Record("Bob", "2")}))});
    // Page 1 succeeds. Page 2 gets a 503, so from_ falls back from 51 to 1 while Find More stays
    // on.
    Press(NSearch::kTagFind, {});
    Press(NSearch::kTagFindMore);
    EXPECT_EQ(search_->CurrentStatus(), Status::Unreachable);
    EXPECT_TRUE(search_->FindMoreEnabled());
    // Asks for 51 again and gets the third reply.
    Press(NSearch::kTagFindMore);
    EXPECT_EQ(search_->CurrentStatus(), Status::Done);
    EXPECT_EQ(Names(), QStringList({"Ann", "Bob"}));
    const std::vector<QJsonObject> sent = Requests();
    ASSERT_GE(sent.size(), 3u);
    // Both the failed request and the retry asked for result 51.
    EXPECT_EQ(FormValue(sent[sent.size() - 2], "from"), "51");
    EXPECT_EQ(FormValue(sent.back(), "from"), "51");
}

TEST_F(Directory, HttpsBehindARedirectWithThePerRunAuthority) {
    // The plain route answers 307 with an HTTPS address on the same stub port; the TLS route
    // serves the page.
    Routes({{"/tlreg.php",
             QJsonObject{
                 {"status", 307},
                 {"headers", QJsonObject{{"Location", "https://" + host_ + "/tls/tlreg.php"}}}}},
            {"/tls/tlreg.php", Body(Reply("0", {Record("Tess", "7", 2)}))}});
    // No per-turn path, so the request reaches "/tlreg.php" and is redirected.
    qputenv("TELVARO_REGISTRATION_HOST", host_.toUtf8());
    NSearch::Query q;
    q.name = "Tess";
    Press(NSearch::kTagFind, q);
    EXPECT_EQ(search_->CurrentStatus(), Status::Done);
    EXPECT_EQ(Names(), QStringList({"Tess"}));
    const std::vector<QJsonObject> sent = Requests();
    // Two requests: the redirected one and the TLS one. A 307 keeps the method and form, so both
    // forms match.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1]["tls"].toBool());
    EXPECT_EQ(Form(sent[1]), Form(sent[0]));
    EXPECT_EQ(FormValue(sent[1], "user"), "Tess");
}

TEST_F(Directory, SortingKeepsTheSelectedRow) {
    // Numbers of 2, 1, 12 and 11 digits and a non-number; providers 4, 2, 1, 3 and 2.
    Serve({Body(
        Reply("0", {Record("bob", "10", 4), Record("Ann", "9", 2), Record("cy", "123456789012", 1),
                    Record("Dee", "99999999999", 3), Record("eve", "n/a", 2)}))});
    Press(NSearch::kTagFind, {});
    // Name order is case-insensitive, so "bob" sorts between "Ann" and "Dee".
    ASSERT_EQ(Names(), QStringList({"Ann", "bob", "cy", "Dee", "eve"}));
    // Selects "cy" (row 2); every later sort must keep the selection on that row.
    QItemSelectionModel selection(search_->Model());
    selection.select(search_->Model()->index(2, 0),
                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const struct {
        int column;
        bool descending;
        QStringList order;
    } cases[] = {
        {srch::kColumnNumber, false, {"Ann", "bob", "Dee", "cy", "eve"}},
        {srch::kColumnNumber, true, {"eve", "cy", "Dee", "bob", "Ann"}},
        // Equal keys keep their order (stable): eve before Ann.
        {srch::kColumnProvider, false, {"cy", "eve", "Ann", "Dee", "bob"}},
        {srch::kColumnName, false, {"Ann", "bob", "cy", "Dee", "eve"}},
        {srch::kColumnName, true, {"eve", "Dee", "cy", "bob", "Ann"}},
    };
    // The cases run in sequence: number is a new column, so it sorts ascending (9, 10, 11 digits,
    // 12 digits, then "n/a" as text after digits); pressing number again reverses it. Provider
    // ascending starts from that reversed order, which puts eve before Ann.
    for (const auto& c : cases) {
        search_->SortBy(c.column);
        EXPECT_EQ(search_->SortDescending(), c.descending);
        EXPECT_EQ(Names(), c.order) << c.column;
        ASSERT_EQ(selection.selectedRows().size(), 1);
        EXPECT_EQ(search_->Nodes()[selection.selectedRows()[0].row()].iValues[0], "cy");
    }
    // After the last sort (name descending), row 4 is Ann, provider 2.
    EXPECT_EQ(search_->Model()->index(4, srch::kColumnProvider).data().toString(), "Kestrio");
}

TEST_F(Directory, AddedResultsLandInTheAddressBookFileWithTheirProvidersHost) {
    // Hosts for providers 2 and 4, read when AddToAB runs.
    qputenv("TELVARO_OPERATOR_REGISTRAR_HOST", "sip.kestrio.test");
    qputenv("TELVARO_PLENARO_SIP_HOST", "sip.plenaro.test");
    Serve({Body(
        Reply("0", {Record("Ann", "1", 2), Record("Bob", "2", 1), Record("Cy", "3", 4),
                    Record("Dee", "4", 3), "Ev\te&5&F&PL&e@x&c&1", "Fay&6\x01&F&PL&f@x&c&1"}))});
    Press(NSearch::kTagFind, {});
    ASSERT_EQ(search_->Nodes().size(), 6u);
    // Qivo's SIP host is the registration server's.
    const QString qivo = QString::fromUtf8(qgetenv("TELVARO_REGISTRATION_HOST"));
    {
        NAddrBook book(dir_ / "AddrBook");
        search_->SetAddressBook(&book);
        // Given in reverse, added as rows 0 to 5. Rows 4 and 5 are skipped for their control
        // characters, and each added row goes to the top of the book.
        search_->AddToAB({5, 4, 3, 2, 1, 0});
        // Inside a scope, so the book is closed before sqlite3 reads the file.
        ASSERT_TRUE(book.SaveAll());
    }
    const auto log = dir_ / "sqlite.log";
    // Forname holds each row's SIP host. Dee (provider 3) has an empty host, so it prints nothing
    // after the second bar.
    tk::RunCommand({"sqlite3", "-batch", Path("AddrBook"),
                    "select Name || '|' || Tel || '|' || ifnull(Forname, '') from ADDRBOOK "
                    "order by Name;"},
                   10s, log);
    EXPECT_EQ(tk::ReadFile(log), "Ann|1|sip.kestrio.test\nBob|2|" + qivo.toStdString() +
                                     "\nCy|3|sip.plenaro.test\nDee|4|\n");
}

TEST(SortRules, Table) {
    // A row whose only varying fields are the number and the provider code.
    auto row = [](const QString& number, int provider = 1) {
        NSearchRow r;
        r.iValues = {"n", number, "g", "c", "e", "t"};
        r.iProvider = provider;
        return r;
    };
    const struct {
        const char* a;
        const char* b;
        bool before;
    } numbers[] = {
        {"9", "10", true},
        {"10", "9", false},
        {"007", "10", true},
        {"123456789012", "123456789013", true},
        {"99999999999", "123456789012", true},
        {"2147483648", "2147483647", false},
        {"0", "5", true},       // 0 is no positive number: compared as text
        {"abc", "9", false},    // text
        {"+48", "10", true},    // text: "+" before "1"
        {"B12", "a13", false},  // text, letter case aside
    };
    // Each pair checks SortsBefore on the number column against the expected answer.
    for (const auto& c : numbers)
        EXPECT_EQ(srch::SortsBefore(row(c.a), row(c.b), srch::kColumnNumber), c.before)
            << c.a << " " << c.b;
    EXPECT_TRUE(srch::SortsBefore(row("1", 2), row("1", 4), srch::kColumnProvider));
    // An unknown column compares as equal, so it gives false.
    EXPECT_FALSE(srch::SortsBefore(row("1"), row("2"), 99));
    EXPECT_EQ(srch::ColumnText(row("1", 4), srch::kColumnProvider), "Plenaro");
    // Provider code 3 has no name and shows "?".
    EXPECT_EQ(srch::ColumnText(row("1", 3), srch::kColumnProvider), "?");
    // Column "3" shows the e-mail address, by which it sorts.
    EXPECT_EQ(srch::ColumnText(row("1"), srch::kColumnEmail), "e");
}

}  // namespace
