// Registration of the accounts by the main window with the real engine on loopback: kamailio and
// sipp as registrars, and the operator's login and number lookup served by web_stub.py (its
// certificate from an authority made for each test).
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <optional>

#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/prefs/web/NHttpConnector.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/testkit_sip.h"
#include "telvaro/testkit/web_stub.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/main/look.h"

namespace tk = telvaro::testkit;
using namespace std::chrono_literals;
using telvaro::strings::Localized;

namespace {

const QColor kRed = QColor::fromRgbF(1, 0, 0), kBlack = QColor(Qt::black);

QVariantMap Account(const std::string& route, const char* user, const char* pwd,
                    const char* enabled = "Y", int provider = 0, const QString& caller = {}) {
    return {{"Route", QString::fromStdString(route)},
            {"UserId", user},
            {"Pwd", pwd},
            {"Enabled", enabled},
            {"Provider", provider},
            {"CallerId", caller}};
}

std::string Local(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// The identity of an account, whatever its state.
std::optional<sip_account> Identity(const std::string& route, const char* user) {
    const int id = sip_account_find_by_domain(route, SIP_ACCOUNT_BY_ID, user, false);
    return id < 0 ? std::nullopt : sip_account_find(id, SIP_ACCOUNT_BY_ID);
}

int StateOf(const std::string& route, const char* user) {
    const std::optional<sip_account> a = Identity(route, user);
    return a ? a->state : -100;
}

class Registration : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
        calltable_reset();
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
        store_ = std::make_unique<telvaro::settings::UserDefaults>(home_ / "Telvaro.json");
        prefs_ = std::make_unique<NPrefs>(*store_);
        prefs_->SetPortText(QString::number(tk::FreeRtpPortPair()));
        session_.SetReleasedLineState(LINE_ON);
        engine_ = std::make_unique<telvaro::engine::Engine>(session_);
        wnd_ = std::make_unique<NMainWnd>(*prefs_, session_, *engine_, look_);
        wnd_->SetRegistrationRetry(300, 2000);
        ASSERT_TRUE(wnd_->LoadFromNib(false, false));
        telvaro::engine::Engine::SetLocalRtpPort(prefs_->PortText());
    }
    void TearDown() override {
        wnd_.reset();
        engine_.reset();
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
        calltable_reset();
    }

    void SetAccounts(const QVariantList& accounts) { prefs_->SIPArray() = accounts; }
    QString Status(int line = 0) const { return wnd_->LineRow(line)[NMainWnd::kStatus]; }
    QColor Color(int line = 0) const {
        return NMainWnd::ColorWithDescription(wnd_->LineRow(line).color);
    }
    bool Until(const std::function<bool()>& cond, std::chrono::milliseconds ms) {
        return QTest::qWaitFor(cond, static_cast<int>(ms.count()));
    }
    QString Registered() const { return Localized("MWRegAs"); }

    tk::TempDir home_;
    std::unique_ptr<telvaro::settings::UserDefaults> store_;
    std::unique_ptr<NPrefs> prefs_;
    telvaro::engine::Session session_;
    std::unique_ptr<telvaro::engine::Engine> engine_;
    telvaro::ui::BuiltInLook look_;
    std::unique_ptr<NMainWnd> wnd_;
};

// Two registrars; a disabled account stays unregistered; a second Register changes nothing; a
// disabled account is unregistered and one enabled again meanwhile ends registered; a deleted one
// goes at once.
TEST_F(Registration, AccountsAtKamailioAndSipp) {
    const int kport = tk::FreeUdpPort();
    tk::Kamailio kamailio(kport);
    ASSERT_TRUE(kamailio.ready()) << kamailio.log();
    tk::Sipp sipp(tk::SipFixture("registrar.xml").string(), "", {}, 60);
    const std::string k = Local(kport), s = Local(sipp.port());
    SetAccounts({Account(k, "bob", "secret"), Account(s, "alice", "secret"),
                 Account(k, "dave", "secret", "N")});
    wnd_->Register();
    EXPECT_TRUE(engine_->Running());
    EXPECT_EQ(Status(), Localized("MWConn"));
    // The server of the last enabled account.
    EXPECT_EQ(wnd_->LineRow(0)[NMainWnd::kStatus1], QString::fromStdString(s));
    ASSERT_TRUE(Until([&] { return wnd_->GetRegisteredServerNumber() == 2; }, 15s))
        << kamailio.log() << sipp.messages();
    EXPECT_EQ(wnd_->GetRegisteredServers(),
              QStringList({QString::fromStdString(k), QString::fromStdString(s)}));
    EXPECT_EQ(wnd_->GetRegisteredUsers().value(1),
              QStringList({"alice", "secret", QString::fromStdString(s)}));
    EXPECT_FALSE(Identity(k, "dave"));
    EXPECT_EQ(Color(), kBlack);
    EXPECT_TRUE(Status().startsWith(Registered().section(u'%', 0, 0))) << Status().toStdString();

    NPhone* phone = engine_->Phone();
    wnd_->Register();
    EXPECT_EQ(engine_->Phone(), phone);
    EXPECT_EQ(engine_->IdentityCount(), 2);

    // Disabled, then enabled again before the unregistration is answered: the later one wins.
    QVariantList accounts = prefs_->SIPArray();
    accounts[0] = Account(k, "bob", "secret", "N");
    SetAccounts(accounts);
    wnd_->Register();
    accounts[0] = Account(k, "bob", "secret");
    SetAccounts(accounts);
    wnd_->Register();
    QSignalSpy changes(&session_, &telvaro::engine::Session::registrationChanged);
    ASSERT_TRUE(Until([&] { return changes.count() >= 2; }, 10s)) << kamailio.log();
    ASSERT_TRUE(Until([&] { return StateOf(k, "bob") == REGISTRATION_REGISTERED; }, 10s))
        << kamailio.log();

    accounts[0] = Account(k, "bob", "secret", "N");
    SetAccounts(accounts);
    wnd_->Register();
    EXPECT_TRUE(Until([&] { return !Identity(k, "bob"); }, 10s)) << kamailio.log();

    accounts.removeAt(1);
    SetAccounts(accounts);
    wnd_->UnregAcctRemoved();
    EXPECT_FALSE(Identity(s, "alice"));
    EXPECT_EQ(engine_->IdentityCount(), 0);
}

// A wrong password: red, retried without the user; the right one registers at the next Register.
// "Connecting..." only while a registration is under way: with nothing to send the status says
// why, once registered a Register that sends nothing keeps the summary, and removing the last
// account says there is none.
TEST_F(Registration, NothingToSendIsNeverConnecting) {
    const int kport = tk::FreeUdpPort();
    tk::Kamailio kamailio(kport);
    ASSERT_TRUE(kamailio.ready()) << kamailio.log();
    const std::string k = Local(kport);
    const struct {
        const char* name;
        QVariantList accounts;
        QString status;
    } cases[] = {
        {"none", {}, Localized("MWNoSrv")},
        {"disabled", {Account(k, "dan", "secret", "N")}, Localized("MWNoSrv")},
        {"no password", {Account(k, "pat", "")}, Localized("MWNoPwd").arg("pat")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetAccounts(c.accounts);
        wnd_->Register();
        EXPECT_EQ(Status(), c.status);
        EXPECT_EQ(Color(), kRed);
        EXPECT_EQ(wnd_->AnimationView(), nullptr);
    }

    SetAccounts({Account(k, "bob", "secret")});
    wnd_->Register();
    EXPECT_EQ(Status(), Localized("MWConn"));
    ASSERT_TRUE(Until([&] { return StateOf(k, "bob") == REGISTRATION_REGISTERED; }, 10s))
        << kamailio.log();
    wnd_->Register();
    EXPECT_TRUE(Status().startsWith(Registered().section(u'%', 0, 0))) << Status().toStdString();
    EXPECT_EQ(Color(), kBlack);
    EXPECT_EQ(wnd_->AnimationView(), nullptr);

    SetAccounts({});
    wnd_->Register();
    wnd_->UnregAcctRemoved();
    EXPECT_EQ(Status(), Localized("MWNoSrv"));
    EXPECT_EQ(Color(), kRed);
}

TEST_F(Registration, WrongPasswordIsRedAndRetried) {
    const int kport = tk::FreeUdpPort();
    tk::Kamailio kamailio(kport);
    ASSERT_TRUE(kamailio.ready()) << kamailio.log();
    const std::string k = Local(kport);
    SetAccounts({Account(k, "carol", "wrong")});
    QSignalSpy changes(&session_, &telvaro::engine::Session::registrationChanged);
    wnd_->Register();
    ASSERT_TRUE(Until([&] { return StateOf(k, "carol") == REGISTRATION_FAILED; }, 10s))
        << kamailio.log();
    // The reason stays after the response text is blanked.
    for (int tick = 0; tick < 9; ++tick) wnd_->ClearTimer();
    EXPECT_EQ(Status(), Localized("MWRegFailed").arg(Localized("RegWrongPwd"), "401"));
    EXPECT_EQ(Color(), kRed);
    EXPECT_GT(wnd_->RetryDelay(QString::fromStdString(k), "carol"), 0);
    // Retried by itself: another failure comes.
    EXPECT_TRUE(Until([&] { return changes.count() >= 2; }, 10s)) << kamailio.log();

    SetAccounts({Account(k, "carol", "secret")});
    wnd_->Register();
    EXPECT_TRUE(Until([&] { return StateOf(k, "carol") == REGISTRATION_REGISTERED; }, 10s))
        << kamailio.log();
    EXPECT_EQ(Color(), kBlack);
    EXPECT_EQ(wnd_->PendingRetries(), 0);
}

// The registrar goes away: red once a refresh fails; back without any user action.
TEST_F(Registration, RegistrarStoppedAndRestarted) {
    const int kport = tk::FreeUdpPort();
    const std::string k = Local(kport);
    auto kamailio = std::make_unique<tk::Kamailio>(kport, "secret", 20);
    ASSERT_TRUE(kamailio->ready()) << kamailio->log();
    SetAccounts({Account(k, "erin", "secret")});
    wnd_->Register();
    ASSERT_TRUE(Until([&] { return StateOf(k, "erin") == REGISTRATION_REGISTERED; }, 10s))
        << kamailio->log();
    kamailio.reset();
    ASSERT_TRUE(Until([&] { return Color() == kRed; }, 90s));
    EXPECT_EQ(Status(), Localized("RegNoAnswer"));
    kamailio = std::make_unique<tk::Kamailio>(kport, "secret", 20);
    ASSERT_TRUE(kamailio->ready()) << kamailio->log();
    EXPECT_TRUE(Until([&] { return StateOf(k, "erin") == REGISTRATION_REGISTERED; }, 60s))
        << kamailio->log();
    EXPECT_EQ(Color(), kBlack);
}

// An engine that cannot start (the SIP stack is taken) is red with the reason and started again.
TEST_F(Registration, EngineThatCannotStartIsRetried) {
    const int kport = tk::FreeUdpPort();
    tk::Kamailio kamailio(kport);
    ASSERT_TRUE(kamailio.ready()) << kamailio.log();
    const std::string k = Local(kport);
    SetAccounts({Account(k, "fred", "secret")});
    // A second engine holds the SIP stack.
    telvaro::engine::Session other_session;
    telvaro::engine::Engine other(other_session);
    ASSERT_TRUE(other.Start("", 0, 0)) << other.StartError();
    wnd_->Register();
    EXPECT_FALSE(engine_->Running());
    EXPECT_EQ(Color(), kRed);
    EXPECT_EQ(Status(), Localized("MWNoEngine"));
    EXPECT_EQ(wnd_->LineRow(0)[NMainWnd::kSIPmsg], "the SIP stack could not be started");
    EXPECT_GT(wnd_->RetryDelay({}, {}), 0);
    other.Release();
    EXPECT_TRUE(Until([&] { return StateOf(k, "fred") == REGISTRATION_REGISTERED; }, 15s))
        << kamailio.log();
}

// What an account's identity holds: the caller id quoted only where a header needs it, the host
// without the port; the operator's credentials keep the display name.
TEST_F(Registration, IdentityOfAnAccount) {
    const std::string route = Local(tk::FreeUdpPort());
    struct Case {
        QString caller;
        std::string identity;
    };
    const Case cases[] = {
        {"", "sip:u0@127.0.0.1"},
        {"Ann Smith", "Ann Smith<sip:u1@127.0.0.1>"},
        {"Smith, Ann", "\"Smith, Ann\"<sip:u2@127.0.0.1>"},
        {"Ann \"Boss\" <x>", "\"Ann \\\"Boss\\\" <x>\"<sip:u3@127.0.0.1>"},
        {"Zoë\r\nVia: x", "\"ZoëVia: x\"<sip:u4@127.0.0.1>"},
    };
    QVariantList accounts;
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        accounts << Account(route, qPrintable(QStringLiteral("u%1").arg(i)), "pw", "Y", 0,
                            cases[i].caller);
    SetAccounts(accounts);
    wnd_->Register();
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const std::string user = "u" + std::to_string(i);
        const std::optional<sip_account> a = Identity(route, user.c_str());
        ASSERT_TRUE(a) << user;
        EXPECT_EQ(a->identity, cases[i].identity) << user;
        EXPECT_EQ(a->registrar, "sip:" + route);
        EXPECT_EQ(a->domain, route);
        EXPECT_EQ(telvaro::engine::ParseParty(QByteArray::fromStdString(a->identity)).user,
                  QString::fromStdString(user));
        wnd_->UpdateIdentityInfo(a->id, "op" + QString::number(i), "sippw");
        const std::optional<sip_account> b = sip_account_find(a->id, SIP_ACCOUNT_BY_ID);
        std::string expected = cases[i].identity;
        expected.replace(expected.find(user + "@"), user.size(), "op" + std::to_string(i));
        EXPECT_EQ(b->identity, expected);
        EXPECT_EQ(b->auth_user, "op" + std::to_string(i));
        EXPECT_EQ(b->password, "sippw");
        EXPECT_EQ(b->user, user);
        EXPECT_EQ(b->user_password, "pw");
    }
}

// The operator's service: web_stub.py with TLS for the login and plain HTTP for the lookup.
class Operator : public Registration {
  protected:
    void SetUp() override {
        Registration::SetUp();
        ASSERT_TRUE(tk::HaveProgram("openssl") && tk::HaveProgram("python3"));
        MakeCertificates();
        port_ = tk::FreeTcpPort();
        Routes(QJsonObject{});
        stub_ = tk::StartWebStub(
            dir_.path(),
            {std::to_string(port_) + ":" + Path("server.pem") + ":" + Path("server.key")}, 250s);
        ASSERT_TRUE(stub_) << tk::ReadFile(dir_ / "stub.log");
        qputenv("TELVARO_OPERATOR_SERVICE_HOST", Local(port_).c_str());
        auto ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(Path("ca.pem"))));
        QSslConfiguration::setDefaultConfiguration(ssl);
        NHttpConnector::Network()->setTransferTimeout(1000);  // the built 10 s, shortened
        kamailio_ = std::make_unique<tk::Kamailio>(kport_);
        ASSERT_TRUE(kamailio_->ready()) << kamailio_->log();
        k_ = Local(kport_);
    }
    void TearDown() override {
        Registration::TearDown();
        NHttpConnector::Network()->setTransferTimeout(NHttpConnector::kTimeoutMs);
    }

    void MakeCertificates() { ASSERT_EQ(tk::MakeTestAuthority(dir_.path()), ""); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void Routes(const QJsonObject& routes) {
        QSaveFile f(QString::fromStdString(Path("routes.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(routes).toJson());
        ASSERT_TRUE(f.commit());
    }
    static QJsonObject Reply(const QString& body, int status = 200) {
        return {{"status", status}, {"body", body}};
    }
    // The requests the stub got for `path`.
    int Requests(const QString& path) const {
        int n = 0;
        QFile f(QString::fromStdString(Path("requests.jsonl")));
        if (!f.open(QIODevice::ReadOnly)) return 0;
        while (!f.atEnd())
            n += QJsonDocument::fromJson(f.readLine()).object()["path"].toString() == path;
        return n;
    }
    // The operator account logged in and registered at kamailio.
    void LogIn() {
        Routes({{"/user.ipl", Reply("op123\r\nsecret\r\n12.50\r\n")}});
        SetAccounts({Account(k_, "web1", "webpw", "Y", 2, "Ann")});
        wnd_->Register();
        ASSERT_TRUE(Until([&] { return StateOf(k_, "web1") == REGISTRATION_REGISTERED; }, 15s))
            << kamailio_->log() << tk::ReadFile(dir_ / "stub.log");
    }

    tk::TempDir dir_{"telvaro-operator"};
    int port_ = 0;
    std::unique_ptr<tk::Process> stub_;
    int kport_ = tk::FreeUdpPort();
    std::unique_ptr<tk::Kamailio> kamailio_;
    std::string k_;
};

// The login reply's credentials register (kamailio takes only "secret", not the web password).
TEST_F(Operator, LoginRepliesCredentialsThatRegister) {
    LogIn();
    const std::optional<sip_account> a = Identity(k_, "web1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->identity, "Ann<sip:op123@127.0.0.1>");
    EXPECT_EQ(a->auth_user, "op123");
    EXPECT_EQ(wnd_->GetRegisteredUsers().value(0),
              QStringList({"web1", "webpw", QString::fromStdString(k_)}));
    EXPECT_EQ(wnd_->CreditUser(), "web1");
    EXPECT_EQ(wnd_->Saldo(), Localized("PreCredit") + " 12.50");
    // The balance shows in its field of the window.
    auto* saldo = wnd_->Window()->findChild<QLabel*>("iSaldo");
    ASSERT_TRUE(saldo);
    EXPECT_EQ(saldo->property("tag").toInt(), NMainWnd::kSaldoTag);
    EXPECT_EQ(saldo->text(), wnd_->Saldo());
    EXPECT_FALSE(saldo->isHidden());
    wnd_->Window()->grab().save(TELVARO_BINARY_DIR "/Testing/main_window_balance.png");
    EXPECT_EQ(wnd_->PendingWebRequests(), 0);
    EXPECT_EQ(Requests("/user.ipl"), 1);
}

// A failed login (an error page, no answer, an empty or partial reply) is red and tried again;
// the next good reply registers.
TEST_F(Operator, FailedLoginIsRedAndRetried) {
    const struct {
        const char* name;
        QJsonObject reply;
    } cases[] = {
        {"500", Reply("op123\nsecret\n1.00\n", 500)},
        {"time-out", QJsonObject{{"silent", true}}},
        {"empty", Reply("")},
        {"no password", Reply("op123\n\n1.00\n")},
    };
    // The stub serves a list in turn over the whole test: each case adds its failure and a
    // good reply.
    const QJsonObject good = Reply("op123\r\nsecret\r\n12.50\r\n");
    QJsonArray replies;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = Requests("/user.ipl");
        replies << c.reply << good;
        Routes({{"/user.ipl", replies}});
        SetAccounts({Account(k_, "web1", "webpw", "Y", 2)});
        QSignalSpy changes(&session_, &telvaro::engine::Session::registrationChanged);
        wnd_->Register();
        ASSERT_TRUE(Until([&] { return changes.count() >= 1; }, 10s));
        EXPECT_EQ(changes.first().value(1).toInt(), REGISTRATION_FAILED);
        EXPECT_EQ(Status(), Localized("RegLoginFailed"));
        EXPECT_EQ(Color(), kRed);
        EXPECT_TRUE(Until([&] { return StateOf(k_, "web1") == REGISTRATION_REGISTERED; }, 15s))
            << kamailio_->log();
        EXPECT_EQ(Requests("/user.ipl") - before, 2);
        EXPECT_EQ(wnd_->PendingWebRequests(), 0);
        // Unregistered for the next case.
        SetAccounts({Account(k_, "web1", "webpw", "N", 2)});
        QSignalSpy gone(&session_, &telvaro::engine::Session::registrationChanged);
        wnd_->Register();
        ASSERT_TRUE(Until([&] { return gone.count() > 0; }, 10s));
        EXPECT_EQ(gone.first().value(1).toInt(), REGISTRATION_TERMINATED);
    }
}

// A call through the operator dials what the lookup answers, or the number asked about when it
// answers none; a failed lookup frees the line.
TEST_F(Operator, NumberLookupBeforeACall) {
    LogIn();
    // What reached kamailio since `from`: the users of the INVITEs its log names.
    auto dialled_since = [&](qsizetype from) {
        static const QRegularExpression invite(
            QStringLiteral("INVITE from \\S+ ruri=sip:([^@]+)@"));
        std::vector<QString> users;
        const QString log = QString::fromStdString(kamailio_->log()).mid(from);
        for (auto it = invite.globalMatch(log); it.hasNext();)
            users.push_back(it.next().captured(1));
        return users;
    };
    qsizetype seen = QString::fromStdString(kamailio_->log()).size();
    std::vector<QString> dialled;
    Routes({{"/getuser.ipl", Reply("4711", 500)}});
    ASSERT_EQ(claim_outgoing_line(3 - 1), 0);
    wnd_->LookUpNumber("5550000", 3, QString::fromStdString(k_));
    ASSERT_TRUE(Until([&] { return call_table[2].line_state != LINE_CALLING; }, 10s));
    EXPECT_EQ(call_table[2].last_event, 0);
    EXPECT_EQ(call_table[2].line_state, LINE_ON);
    EXPECT_EQ(Status(3), Localized("MWNotAvail"));
    EXPECT_EQ(Color(3), kRed);
    EXPECT_EQ(wnd_->PendingWebRequests(), 0);
    EXPECT_TRUE(dialled_since(seen).empty());

    const struct {
        QJsonObject reply;
        QString dialled;
        int line;
    } cases[] = {
        {Reply("+49 30 4711\n"), "+49304711", 1},
        {Reply(""), "5550000", 2},
    };
    for (const auto& c : cases) {
        seen = QString::fromStdString(kamailio_->log()).size();
        Routes({{"/getuser.ipl", c.reply}});
        ASSERT_EQ(claim_outgoing_line(c.line - 1), 0);
        wnd_->LookUpNumber("5550000", c.line, QString::fromStdString(k_));
        // kamailio knows no such user: the call fails, which names what was dialled.
        ASSERT_TRUE(Until(
            [&] {
                dialled = dialled_since(seen);
                return !dialled.empty();
            },
            10s))
            << kamailio_->log();
        EXPECT_EQ(dialled.front(), c.dialled);
        EXPECT_TRUE(Until([&] { return call_table[c.line - 1].last_event == 0; }, 10s));
        EXPECT_EQ(wnd_->PendingWebRequests(), 0);
    }
}

// A lookup for line 1 while the login of identity 1 waits: each reply finds its own request.
TEST_F(Operator, AReplyFindsItsOwnRequest) {
    Routes({{"/user.ipl", QJsonObject{{"silent", true}}}, {"/getuser.ipl", Reply("4711")}});
    NHttpConnector::Network()->setTransferTimeout(4000);
    SetAccounts({Account(k_, "bob", "secret"), Account(k_, "web1", "webpw", "Y", 2)});
    wnd_->Register();
    ASSERT_EQ(sip_account_find_by_domain(k_, SIP_ACCOUNT_BY_ID, "web1", false), 1);
    ASSERT_TRUE(Until([&] { return StateOf(k_, "bob") == REGISTRATION_REGISTERED; }, 10s));
    ASSERT_EQ(claim_outgoing_line(0), 0);
    wnd_->LookUpNumber("5550000", 1, QString::fromStdString(k_));
    ASSERT_TRUE(Until([&] { return call_table[0].cid > 0; }, 10s));
    // The login still waits for its answer.
    EXPECT_EQ(wnd_->PendingWebRequests(), 1);
    EXPECT_EQ(wnd_->RetryDelay(QString::fromStdString(k_), "web1"), -1);
    // The login's own failure (no answer) comes later and is retried.
    EXPECT_TRUE(
        Until([&] { return wnd_->RetryDelay(QString::fromStdString(k_), "web1") > 0; }, 8s));
}

}  // namespace
