// The peer list as the window sees it (order, replacement, removal by name, the model's signals),
// calling and adding peers, the placeholder socket, and the state without a system bus.
#include "telvaro/contacts/peers/TLBonjour.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>

#include "telvaro/contacts/NAddrBook.h"
#include "telvaro/contacts/peers/NRdvModel.h"
#include "telvaro/platform/log.h"
#include "telvaro/testkit/testkit.h"

namespace {

using namespace telvaro::contacts;
using namespace telvaro::contacts::peers;
namespace tk = telvaro::testkit;

// Builds a found row with the domain fixed to "local" and the port fixed to 5060, so rows differ
// only by name, address and spec.
NRdvRow Peer(const char* name, const char* addr = "192.0.2.1", const char* spec = "") {
    return NRdvRow{name, "local", addr, spec, 5060};
}

// Flattens the rows, in list order, to "name/address/spec" strings, so one comparison checks
// order, in-place replacement and spec text together.
QStringList Names(const TLBonjour& b) {
    QStringList out;
    for (const NRdvRow& r : b.Nodes()) out << r.iName + "/" + r.iIPAddr + "/" + r.iSpec;
    return out;
}

// One scripted action on the list; a removal uses only the row's name.
struct Step {
    enum { kAdd, kRemove } op;
    NRdvRow row;
};
Step Add(const char* name, const char* addr = "192.0.2.1", const char* spec = "") {
    return {Step::kAdd, Peer(name, addr, spec)};
}
// The address and spec that Peer fills in are never read, because the test passes only iName to
// RemoveFoundHost.
Step Rm(const char* name) {
    return {Step::kRemove, Peer(name)};
}

// Worked example of the ordering rule: after A, B gives B, A; then C goes just before the last
// row, giving B, C, A. For the removal case, A@.2 goes before A@.1, B then goes before A@.1, and
// Rm("A") drops the first A row (A@.2), leaving B, A@.1.
TEST(PeerList, Rules) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        QStringList want;
    } cases[] = {
        {"one peer", {Add("A")}, {"A/192.0.2.1/"}},
        {"a new peer goes second to last",
         {Add("A"), Add("B"), Add("C")},
         {"B/192.0.2.1/", "C/192.0.2.1/", "A/192.0.2.1/"}},
        {"the same peer again is replaced in place",
         {Add("A"), Add("B"), Add("C"), Add("B", "192.0.2.1", "Bo\n2\nS")},
         {"B/192.0.2.1/Bo\n2\nS", "C/192.0.2.1/", "A/192.0.2.1/"}},
        {"same name at another address is another peer",
         {Add("A"), Add("A", "192.0.2.2")},
         {"A/192.0.2.2/", "A/192.0.2.1/"}},
        {"removal by name takes the first row of that name",
         {Add("A"), Add("A", "192.0.2.2"), Add("B"), Rm("A")},
         {"B/192.0.2.1/", "A/192.0.2.1/"}},
        {"removing an unknown name changes nothing",
         {Rm("X"), Add("A"), Rm("X")},
         {"A/192.0.2.1/"}},
        {"removed and found again",
         {Add("A"), Add("B"), Rm("A"), Add("A")},
         {"A/192.0.2.1/", "B/192.0.2.1/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh instance for each case, so no rows carry over from an earlier case.
        TLBonjour bonjour;
        // Checks every insert, remove and change the model signals against Qt's model rules, and
        // stops the test at the first breach, so wrong begin/end signal pairs are caught as well
        // as wrong final contents.
        QAbstractItemModelTester tester(bonjour.Model(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        for (const Step& s : c.steps) {
            if (s.op == Step::kAdd) {
                bonjour.AddFoundHost(s.row);
            } else {
                bonjour.RemoveFoundHost(s.row.iName);
            }
        }
        EXPECT_EQ(Names(bonjour), c.want);
        // ASSERT that the model's row count agrees with Nodes(), so the view and the list cannot
        // drift apart.
        ASSERT_EQ(bonjour.Model()->rowCount(), c.want.size());
    }
}

// Three peers are added: a clean three-line spec, a name-only spec, and a three-line spec with an
// escape character in the user line.
TEST(PeerList, ModelShowsAndCallsOnlyCleanSpecs) {
    TLBonjour bonjour;
    bonjour.AddFoundHost(Peer("anna", "192.0.2.1", "Anna\n55\nS"));
    bonjour.AddFoundHost(Peer("bo", "192.0.2.2", "Bo"));
    bonjour.AddFoundHost(Peer("eve", "192.0.2.3",
                              "Eve\n6\x1b"
                              "6\nS"));
    ASSERT_EQ(bonjour.Nodes().size(), 3u);  // bo, eve, anna
    NRdvModel& model = *bonjour.Model();
    EXPECT_EQ(model.columnCount(), 1);
    auto at = [&](int row, int role) { return model.data(model.index(row, 0), role); };
    // The display text joins the second and third lines with "@", so "Anna\n55\nS" shows as
    // "Anna\n55@S"; a name-only spec is shown unchanged.
    EXPECT_EQ(at(2, Qt::DisplayRole).toString(), "Anna\n55@S");
    EXPECT_EQ(at(0, Qt::DisplayRole).toString(), "Bo");
    EXPECT_EQ(at(2, NRdvModel::AddressRole).toString(), "192.0.2.1");
    EXPECT_EQ(at(2, NRdvModel::PortRole).toInt(), 5060);
    EXPECT_EQ(at(2, NRdvModel::NameRole).toString(), "anna");
    // Only anna is callable: bo has no user or server line, and eve's user line holds a control
    // character.
    EXPECT_TRUE(at(2, NRdvModel::CallableRole).toBool());
    EXPECT_FALSE(at(0, NRdvModel::CallableRole).toBool());
    EXPECT_FALSE(at(1, NRdvModel::CallableRole).toBool());

    QSignalSpy calls(&bonjour, &TLBonjour::CallRequested);
    // Rows -1 and 3 are out of range and rows 0 and 1 are not callable, so only row 2 emits
    // CallRequested, with the user and server taken from the spec.
    for (int row : {-1, 0, 1, 2, 3}) bonjour.DoubleClick(row);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0][0].toString(), "55");
    EXPECT_EQ(calls[0][1].toString(), "S");

    // Only the clean three-line spec reaches the address book (a real file).
    tk::TempDir dir("peers-ab");
    NAddrBook book(dir / "AddrBook");
    // With no address book set, AddToAB must do nothing. After SetAddressBook the same rows,
    // including the out-of-range 7, store only anna, split into name, number and server.
    bonjour.AddToAB({0, 1, 2, 7});  // no book yet: nothing happens
    bonjour.SetAddressBook(&book);
    bonjour.AddToAB({0, 1, 2, 7});
    ASSERT_EQ(book.Nodes().size(), 1u);
    EXPECT_EQ(book.Nodes()[0]->iName, "Anna");
    EXPECT_EQ(book.Nodes()[0]->iNumber, "55");
    EXPECT_EQ(book.Nodes()[0]->iServer, "S");
}

TEST(PeerList, PlaceholderSocket) {
    // The start value -7 shows that CreateSocket wrote the bound port through the pointer.
    int port = -7;
    const int fd = TLBonjour::CreateSocket(&port);
    ASSERT_GE(fd, 0);
    EXPECT_GT(port, 0);
    // Close-on-exec keeps the placeholder descriptor out of child processes.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // getsockname confirms that the reported port is the one actually bound, and that the socket
    // is IPv4 and TCP.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(ntohs(addr.sin_port), port);
    int type = 0;
    len = sizeof type;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    // The socket is bound but not listening, so nothing on that port accepts connections.
    EXPECT_FALSE(tk::TcpPortListening(port));
    ::close(fd);
}

TEST(PeerList, NoSystemBus) {
    // Points the system bus at a socket path in an empty directory, so every bus connection fails.
    tk::TempDir dir("peers-nobus");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    telvaro::log::Capture log;
    TLBonjour bonjour;
    QSignalSpy availability(&bonjour, &TLBonjour::AvailabilityChanged);
    QSignalSpy shown(&bonjour, &TLBonjour::ShowRequested);
    // Before any bus use the object reports itself available. Register and the two Show calls find
    // the bus missing, and availability flips to false only once.
    EXPECT_TRUE(bonjour.Available());
    bonjour.Register({"s.example"}, {});
    bonjour.Show();
    bonjour.Show();
    EXPECT_FALSE(bonjour.Available());
    ASSERT_EQ(availability.size(), 1);
    EXPECT_FALSE(availability[0][0].toBool());
    // Show still emits ShowRequested each time, even though searching never starts.
    EXPECT_EQ(shown.size(), 2);
    EXPECT_FALSE(bonjour.Searching());
    EXPECT_FALSE(bonjour.ServiceStarted());
    EXPECT_TRUE(bonjour.PublishedName().isEmpty());
    // The capture holds one Contacts line for three failed attempts.
    EXPECT_EQ(log.Lines(telvaro::log::Category::Contacts).size(), 1u);  // said once
    // Rows found before stay listed.
    bonjour.AddFoundHost(Peer("A"));
    EXPECT_EQ(bonjour.Model()->rowCount(), 1);
}

}  // namespace
