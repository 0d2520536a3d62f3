// Registrations against sipp and kamailio registrars and a hand-driven UDP peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "telvaro/testkit/testkit_sip.h"
#include "ua.h"

namespace sipua::test {
namespace {

using telvaro::testkit::Kamailio;
using telvaro::testkit::SipFixture;
using telvaro::testkit::Sipp;

std::string Aor(const char* user, int port) {
    return "sip:" + std::string(user) + "@127.0.0.1:" + std::to_string(port);
}
std::string Registrar(int port) {
    return "sip:127.0.0.1:" + std::to_string(port);
}

int Register(const std::string& aor, const std::string& registrar, int expires) {
    eXosip_lock();
    osip_message_t* reg = nullptr;
    int rid = eXosip_register_build_initial_register(aor.c_str(), registrar.c_str(), nullptr,
                                                     expires, &reg);
    if (rid > 0) {
        osip_message_set_header(reg, "Supported", "path");
        if (eXosip_register_send_register(rid, reg) != 0) rid = -1;
    }
    eXosip_unlock();
    return rid;
}

void SetPeriod(int rid, int period) {
    eXosip_lock();
    eXosip_reg_t* r = nullptr;
    ASSERT_EQ(eXosip_reg_find_id(&r, rid), 0);
    r->r_reg_period = period;
    eXosip_unlock();
}

void Refresh() {
    eXosip_lock();
    eXosip_automatic_refresh();
    eXosip_unlock();
}

class RegisterTest : public UaTest {};

// sipp challenges every REGISTER and grants 120 s: register, refresh when due, unregister.
TEST_F(RegisterTest, DigestRegisterRefreshUnregisterAgainstSipp) {
    FakeClock clock;
    Sipp sipp(SipFixture("registrar.xml").string(), "", {}, 30);
    eXosip_add_authentication_info("alice", "alice", "secret", nullptr, "telvaro.test");
    std::string aor = Aor("alice", sipp.port()), registrar = Registrar(sipp.port());

    int rid = Register(aor, registrar, 1800);
    ASSERT_GT(rid, 0);
    Event ok = NextOf(EXOSIP_REGISTRATION_SUCCESS);
    ASSERT_TRUE(ok) << sipp.log();
    EXPECT_EQ(ok->rid, rid);
    ASSERT_TRUE(ok->response && ok->request);
    EXPECT_EQ(ok->response->status_code, 200);
    EXPECT_EQ(challengesAnswered_, 1);
    EXPECT_EQ(HeaderValue(ok->request, "supported"), "path");
    SetPeriod(rid, 120 + 60);  // what the engine sets from the grant

    // The grant (120 s) rules over the longer period: due at 60 s (room for a lost attempt and a
    // retry before it runs out), not before.
    clock.Advance(55s);
    Refresh();
    EXPECT_FALSE(NextOf(EXOSIP_REGISTRATION_SUCCESS, 500ms));
    clock.Advance(6s);
    Refresh();
    Event refreshed = NextOf(EXOSIP_REGISTRATION_SUCCESS);
    ASSERT_TRUE(refreshed) << sipp.log();
    EXPECT_EQ(refreshed->rid, rid);
    EXPECT_EQ(HeaderValue(refreshed->request, "supported"), "path");

    // Same From and registrar: the registration (and its Call-ID) is reused.
    int again = Register(aor, registrar, 0);
    EXPECT_EQ(again, rid);
    Event gone = NextOf(EXOSIP_REGISTRATION_SUCCESS);
    ASSERT_TRUE(gone) << sipp.log();
    EXPECT_EQ(HeaderValue(gone->request, "expires"), "0");
    EXPECT_STREQ(gone->request->call_id->number, ok->request->call_id->number);
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.log();

    // An unregistration is never refreshed.
    clock.Advance(100000s);
    Refresh();
    EXPECT_FALSE(Next(300ms));
}

TEST_F(RegisterTest, WrongPasswordEndsInForbidden) {
    Sipp sipp(SipFixture("registrar.xml").string());
    eXosip_add_authentication_info("alice", "alice", "wrong", nullptr, "");
    ASSERT_GT(Register(Aor("alice", sipp.port()), Registrar(sipp.port()), 1800), 0);
    Event failed = NextOf(EXOSIP_REGISTRATION_FAILURE);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(failed->response);
    EXPECT_EQ(failed->response->status_code, 403);
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.log();
}

TEST_F(RegisterTest, LateRegistrarGetsRetransmissions) {
    Sipp sipp(SipFixture("registrar_slow.xml").string());
    ASSERT_GT(Register(Aor("bob", sipp.port()), Registrar(sipp.port()), 1800), 0);
    Event ok = NextOf(EXOSIP_REGISTRATION_SUCCESS);
    ASSERT_TRUE(ok) << sipp.log();
    EXPECT_EQ(sipp.wait(10s), 0);
    // Timer E: 0.5 s, then 1 s more, both before the 2.2 s answer.
    EXPECT_GE(CountOf(sipp.messages(), "REGISTER sip:"), 3) << sipp.messages();
}

TEST_F(RegisterTest, SilentRegistarEndsInFailureWithoutResponse) {
    RawPeer silent;
    ASSERT_GT(Register(Aor("bob", silent.port()), Registrar(silent.port()), 1800), 0);
    Event failed = NextOf(EXOSIP_REGISTRATION_FAILURE, 40s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->response, nullptr);
    ASSERT_NE(failed->request, nullptr);
    EXPECT_STREQ(failed->request->sip_method, "REGISTER");
    int received = 0;
    while (!silent.Receive(10ms).empty()) ++received;
    EXPECT_GE(received, 7);  // the first send and Timer E's retransmissions
}

// Hand-driven registrar: when refreshes go out for a given grant and period.
TEST_F(RegisterTest, RefreshTimingFollowsGrantAndPeriod) {
    struct Case {
        int grant;   // Expires of the 200
        int period;  // r_reg_period set by the application
        int notYet;  // seconds after which no refresh is sent yet
        int due;     // seconds after which it is
    };
    const Case cases[] = {
        {3600, 3660, 3230, 3241},  // 10 % before the grant
        {60, 120, 25, 31},         // half the grant: room for a lost attempt and a retry
        {10, 70, 15, 21},          // never more often than every 20 s
        {1800, 600, 530, 541},     // a shorter period wins
    };
    FakeClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE("grant " + std::to_string(c.grant) + " period " + std::to_string(c.period));
        RawPeer registrar;
        int rid = Register(Aor("carol", registrar.port()), Registrar(registrar.port()), 3600);
        std::string req = registrar.Receive(2s);
        ASSERT_FALSE(req.empty());
        registrar.Answer(req, 200, "Expires: " + std::to_string(c.grant) + "\r\n");
        ASSERT_TRUE(NextOf(EXOSIP_REGISTRATION_SUCCESS));
        SetPeriod(rid, c.period);
        clock.Advance(std::chrono::seconds(c.notYet));
        Refresh();
        EXPECT_TRUE(registrar.Receive(200ms).empty());
        clock.Advance(std::chrono::seconds(c.due - c.notYet));
        Refresh();
        std::string refresh = registrar.Receive(2s);
        ASSERT_FALSE(refresh.empty());
        EXPECT_EQ(HeaderOf(refresh, "Expires"), "3600");
        EXPECT_EQ(HeaderOf(refresh, "Call-ID"), HeaderOf(req, "Call-ID"));
        registrar.Answer(refresh, 200, "Expires: " + std::to_string(c.grant) + "\r\n");
        ASSERT_TRUE(NextOf(EXOSIP_REGISTRATION_SUCCESS));
        eXosip_lock();
        eXosip_register_remove(rid);
        eXosip_unlock();
    }
}

// A failed registration is tried again only by the refresh.
TEST_F(RegisterTest, FailedRegistrationIsRetriedByRefresh) {
    FakeClock clock;
    RawPeer registrar;
    int rid = Register(Aor("dave", registrar.port()), Registrar(registrar.port()), 300);
    std::string req = registrar.Receive(2s);
    registrar.Answer(req, 503);
    Event failed = NextOf(EXOSIP_REGISTRATION_FAILURE);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->rid, rid);
    EXPECT_TRUE(registrar.Receive(300ms).empty());
    clock.Advance(300s);
    Refresh();
    std::string retry = registrar.Receive(2s);
    ASSERT_FALSE(retry.empty());
    EXPECT_NE(HeaderOf(retry, "CSeq"), HeaderOf(req, "CSeq"));
}

// Failures are retried with a growing, jittered backoff (50 to 100 % of 30 s, then of 60 s); a
// success ends it.
TEST_F(RegisterTest, FailedRegistrationIsRetriedWithBackoff) {
    FakeClock clock;
    RawPeer registrar;
    Register(Aor("erin", registrar.port()), Registrar(registrar.port()), 3600);
    std::string req = registrar.Receive(2s);
    ASSERT_FALSE(req.empty());
    for (int wait : {30, 60}) {
        SCOPED_TRACE(wait);
        registrar.Answer(req, 503);
        ASSERT_TRUE(NextOf(EXOSIP_REGISTRATION_FAILURE));
        clock.Advance(std::chrono::seconds(wait / 2 - 1));
        Refresh();
        EXPECT_TRUE(registrar.Receive(200ms).empty());
        clock.Advance(std::chrono::seconds(wait / 2 + 1));
        Refresh();
        req = registrar.Receive(2s);
        ASSERT_FALSE(req.empty());
    }
    registrar.Answer(req, 200, "Expires: 3600\r\n");
    ASSERT_TRUE(NextOf(EXOSIP_REGISTRATION_SUCCESS));
    clock.Advance(120s);
    Refresh();
    EXPECT_TRUE(registrar.Receive(200ms).empty());
}

// Retry-After on a refusal holds the next attempt back at least that long (capped at 30 min), and
// never below the backoff's own wait (15 to 30 s after a first failure).
TEST_F(RegisterTest, RetryAfterHoldsTheRetryBack) {
    struct Case {
        int status;
        const char* retryAfter;
        int notYet;  // seconds after the refusal with no REGISTER yet
        int due;     // seconds after which it is sent
    };
    const Case cases[] = {
        {503, "120", 119, 121},
        {480, "5", 14, 31},
        {500, "999999 (maintenance);duration=60", 1799, 1801},
    };
    FakeClock clock;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " Retry-After: " + c.retryAfter);
        RawPeer registrar;
        const std::string user = "ra" + std::to_string(n++);
        int rid = Register(Aor(user.c_str(), registrar.port()), Registrar(registrar.port()), 3600);
        std::string req = registrar.Receive(2s);
        ASSERT_FALSE(req.empty());
        registrar.Answer(req, c.status, "Retry-After: " + std::string(c.retryAfter) + "\r\n");
        ASSERT_TRUE(NextOf(EXOSIP_REGISTRATION_FAILURE));
        clock.Advance(std::chrono::seconds(c.notYet));
        Refresh();
        EXPECT_TRUE(registrar.Receive(200ms).empty());
        clock.Advance(std::chrono::seconds(c.due - c.notYet));
        Refresh();
        req = registrar.Receive(2s);
        ASSERT_FALSE(req.empty());
        registrar.Answer(req, 200, "Expires: 3600\r\n");
        ASSERT_TRUE(NextOf(EXOSIP_REGISTRATION_SUCCESS));
        Locked lock;
        eXosip_register_remove(rid);
    }
}

// A 2xx is a registration only when it keeps our binding: expires=0 on our Contact, or a list of
// bindings (Contacts with expires) without ours, is a failure (and retried); silence on bindings
// is not held against us.
TEST_F(RegisterTest, SuccessNeedsOurBinding) {
    struct Case {
        const char* name;
        const char* contact;  // "$OURS" stands for the Contact we sent
        bool registered;
    };
    const Case cases[] = {
        {"ours kept", "Contact: $OURS;expires=600\r\n", true},
        {"ours and another", "Contact: <sip:x@192.0.2.9>;expires=60, $OURS;expires=600\r\n", true},
        {"no Contact at all", "Expires: 600\r\n", true},
        {"the server's own Contact", "Contact: <sip:192.0.2.9:5060>\r\nExpires: 600\r\n", true},
        {"ours dropped", "Contact: $OURS;expires=0\r\n", false},
        {"ours dropped by Expires", "Contact: $OURS\r\nExpires: 0\r\n", false},
        {"only another's", "Contact: <sip:x@192.0.2.9>;expires=600\r\n", false},
    };
    FakeClock clock;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer registrar;
        const std::string user = "bind" + std::to_string(n++);
        int rid = Register(Aor(user.c_str(), registrar.port()), Registrar(registrar.port()), 600);
        std::string req = registrar.Receive(2s);
        ASSERT_FALSE(req.empty());
        std::string extra = c.contact;
        const size_t at = extra.find("$OURS");
        if (at != std::string::npos) extra.replace(at, 5, HeaderOf(req, "Contact"));
        registrar.Answer(req, 200, extra);
        Event e = Next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->type,
                  c.registered ? EXOSIP_REGISTRATION_SUCCESS : EXOSIP_REGISTRATION_FAILURE);
        if (!c.registered) {
            // Tried again on the backoff, not left for the refresh.
            clock.Advance(31s);
            Refresh();
            EXPECT_FALSE(registrar.Receive(2s).empty());
        }
        Locked lock;
        eXosip_register_remove(rid);
    }
}

// A registrar that is down answers with ICMP port unreachable: the failure is reported at once,
// not after the transaction's 32 s.
TEST_F(RegisterTest, UnreachableRegistrarFailsAtOnce) {
    const int closed = FreeUdpPort();
    const auto start = std::chrono::steady_clock::now();
    Register(Aor("frank", closed), Registrar(closed), 3600);
    Event failed = NextOf(EXOSIP_REGISTRATION_FAILURE, 5s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->response, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Sends from a raw socket an ICMP port unreachable that quotes a UDP datagram from our port
// `from` to 127.0.0.1:`to` carrying `payload`, as a router (or anyone) may.
void ForgeUnreachable(int from, int to, const std::string& payload) {
    std::vector<uint8_t> icmp(8 + 20 + 8);
    icmp[0] = 3;  // destination unreachable
    icmp[1] = 3;  // port unreachable
    uint8_t* ip = &icmp[8];
    const size_t total = 20 + 8 + payload.size();
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    const in_addr_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(ip + 12, &loopback, 4);
    std::memcpy(ip + 16, &loopback, 4);
    uint8_t* udp = ip + 20;
    udp[0] = static_cast<uint8_t>(from >> 8);
    udp[1] = static_cast<uint8_t>(from);
    udp[2] = static_cast<uint8_t>(to >> 8);
    udp[3] = static_cast<uint8_t>(to);
    udp[4] = static_cast<uint8_t>((8 + payload.size()) >> 8);
    udp[5] = static_cast<uint8_t>(8 + payload.size());
    icmp.insert(icmp.end(), payload.begin(), payload.end());
    uint32_t sum = 0;
    for (size_t i = 0; i < icmp.size(); i += 2)
        sum += static_cast<uint32_t>(icmp[i] << 8) + (i + 1 < icmp.size() ? icmp[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    icmp[2] = static_cast<uint8_t>(~sum >> 8);
    icmp[3] = static_cast<uint8_t>(~sum);
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(fd, 0) << "raw sockets need the test runner's namespace";
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = loopback;
    EXPECT_EQ(
        sendto(fd, icmp.data(), icmp.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
        static_cast<ssize_t>(icmp.size()));
    close(fd);
}

// Anyone may send an ICMP error naming the registrar: only one that quotes our REGISTER (its
// branch) fails it; one quoting another datagram, or too little to tell, leaves it to the
// retransmissions, and the registrar's late answer still registers.
TEST_F(RegisterTest, OnlyAnIcmpErrorQuotingOurRequestFailsIt) {
    RawPeer registrar;
    ASSERT_GT(Register(Aor("ivan", registrar.port()), Registrar(registrar.port()), 1800), 0);
    const std::string req = registrar.Receive(2s);
    const size_t branch = req.find(";branch=");
    ASSERT_NE(branch, std::string::npos) << req;
    std::string other = req;
    other.replace(branch + 8, 7, "z9hG4bX");
    const struct {
        const char* what;
        std::string quote;
    } ignored[] = {
        {"another datagram", other},
        {"the branch cut short", req.substr(0, branch + 12)},
        {"the UDP header only", ""},
        {"no Via", "REGISTER sip:127.0.0.1 SIP/2.0\r\n"},
    };
    for (const auto& c : ignored) {
        SCOPED_TRACE(c.what);
        ForgeUnreachable(port_, registrar.port(), c.quote);
        EXPECT_FALSE(NextOf(EXOSIP_REGISTRATION_FAILURE, 300ms));
    }
    registrar.Answer(req, 200, "Expires: 1800\r\n");
    ASSERT_TRUE(NextOf(EXOSIP_REGISTRATION_SUCCESS));

    // The next REGISTER's own datagram quoted back: that transaction fails at once.
    const int rid = Register(Aor("ivan", registrar.port()), Registrar(registrar.port()), 1800);
    ASSERT_GT(rid, 0);
    // Retransmissions of the first REGISTER may still be on their way.
    const std::string first_branch =
        req.substr(branch, req.find_first_of(";\r", branch + 1) - branch);
    std::string again;
    do {
        again = registrar.Receive(2s);
    } while (!again.empty() && again.find(first_branch) != std::string::npos);
    ASSERT_FALSE(again.empty());
    ForgeUnreachable(port_, registrar.port(), again);
    Event failed = NextOf(EXOSIP_REGISTRATION_FAILURE, 2s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->rid, rid);
    EXPECT_EQ(failed->response, nullptr);
}

// The keep-alive value is seconds: one small datagram per interval, not a flood.
TEST_F(RegisterTest, KeepAliveIsOneDatagramPerIntervalInSeconds) {
    RawPeer registrar;
    int one = 1;
    ASSERT_EQ(eXosip_set_option(EXOSIP_OPT_UDP_KEEP_ALIVE, &one), 0);
    ASSERT_GT(Register(Aor("erin", registrar.port()), Registrar(registrar.port()), 1800), 0);
    std::string req = registrar.Receive(2s);
    registrar.Answer(req, 200, "Expires: 1800\r\n");
    ASSERT_TRUE(NextOf(EXOSIP_REGISTRATION_SUCCESS));
    int keepAlives = 0;
    auto end = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < end) {
        std::string d = registrar.Receive(100ms);
        if (d == "\r\n\r\n") ++keepAlives;
    }
    EXPECT_GE(keepAlives, 2);
    EXPECT_LE(keepAlives, 4);
}

// Registrations that share a registrar share its keep-alive; another registrar has its own.
TEST_F(RegisterTest, KeepAliveGoesOncePerRegistrarNotPerRegistration) {
    RawPeer shared, other;
    int one = 1;
    ASSERT_EQ(eXosip_set_option(EXOSIP_OPT_UDP_KEEP_ALIVE, &one), 0);
    ASSERT_GT(Register(Aor("erin", shared.port()), Registrar(shared.port()), 1800), 0);
    ASSERT_GT(Register(Aor("frank", shared.port()), Registrar(shared.port()), 1800), 0);
    ASSERT_GT(Register(Aor("grace", other.port()), Registrar(other.port()), 1800), 0);
    for (RawPeer* peer : {&shared, &shared, &other}) {
        std::string req = peer->Receive(2s);
        ASSERT_FALSE(req.empty());
        peer->Answer(req, 200, "Expires: 1800\r\n");
        ASSERT_TRUE(NextOf(EXOSIP_REGISTRATION_SUCCESS));
    }
    int sharedKeepAlives = 0, otherKeepAlives = 0;
    auto end = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < end) {
        if (shared.Receive(50ms) == "\r\n\r\n") ++sharedKeepAlives;
        if (other.Receive(50ms) == "\r\n\r\n") ++otherKeepAlives;
    }
    EXPECT_GE(sharedKeepAlives, 2);
    EXPECT_LE(sharedKeepAlives, 4);
    EXPECT_GE(otherKeepAlives, 2);
    EXPECT_LE(otherKeepAlives, 4);
}

class KamailioRegisterTest : public UaTest {};

TEST_F(KamailioRegisterTest, QopDigestRegisterRefreshUnregister) {
    FakeClock clock;
    Kamailio kam(FreeUdpPort());
    ASSERT_TRUE(kam.ready()) << kam.log();
    eXosip_add_authentication_info("alice", "alice", "secret", nullptr, "telvaro.test");
    std::string aor = Aor("alice", kam.port()), registrar = Registrar(kam.port());
    int rid = Register(aor, registrar, 600);
    Event ok = NextOf(EXOSIP_REGISTRATION_SUCCESS);
    ASSERT_TRUE(ok) << kam.log();
    EXPECT_FALSE(HeaderValue(ok->response, "service-route").empty());
    osip_authorization_t* auth = nullptr;
    ASSERT_EQ(osip_message_get_authorization(ok->request, 0, &auth), 0);
    EXPECT_STREQ(auth->message_qop, "auth");

    SetPeriod(rid, 660);
    clock.Advance(541s);
    Refresh();
    ASSERT_TRUE(NextOf(EXOSIP_REGISTRATION_SUCCESS)) << kam.log();

    eXosip_lock();
    osip_message_t* reg = nullptr;
    ASSERT_EQ(eXosip_register_build_register(rid, 0, &reg), 0);
    ASSERT_EQ(eXosip_register_send_register(rid, reg), 0);
    eXosip_unlock();
    Event gone = NextOf(EXOSIP_REGISTRATION_SUCCESS);
    ASSERT_TRUE(gone);
    EXPECT_EQ(HeaderValue(gone->request, "expires"), "0");
}

TEST_F(KamailioRegisterTest, WrongPasswordIsTriedAtMostThreeTimes) {
    Kamailio kam(FreeUdpPort());
    ASSERT_TRUE(kam.ready()) << kam.log();
    eXosip_add_authentication_info("alice", "alice", "wrong", nullptr, "telvaro.test");
    ASSERT_GT(Register(Aor("alice", kam.port()), Registrar(kam.port()), 600), 0);
    Event last = NextOf(EXOSIP_REGISTRATION_FAILURE);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->response->status_code, 401);
    EXPECT_EQ(challengesAnswered_, 3);
    EXPECT_EQ(CSeqOf(last->request), 4);
    EXPECT_FALSE(Next(1s));
}

}  // namespace
}  // namespace sipua::test
