// Presence against real peers on loopback: sipp as notifier and as watchers, baresip both ways.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/presence/presence.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/testkit_sip.h"

namespace {

using namespace telvaro::testkit;

// Path of a sipp scenario file kept beside these tests in the source tree.
std::string Scenario(const std::string& name) {
    return std::string(TELVARO_SOURCE_DIR) + "/engine/sip/presence/tests/sipp/" + name;
}

// One presence event as the pump handled it, kept so that tests on their own thread can wait for
// events and inspect them.
struct Seen {
    int type;
    // The presence handler's return value; the tests treat 0 as an event a record took.
    int result;
    // ev->rid as the handler left it; for a NOTIFY a record took, this is the record's table
    // index, which the tests compare with the id subscribe_presence returned.
    int rid;
    int status;  // for a NOTIFY: the record's presence status once handled
};

// The presence part of the SIP event thread: waits for events, lets the stack act on them and
// hands the presence events to their handlers.
class EventPump {
  public:
    // The event thread starts here. thread_ is declared last, so stop_, mutex_ and seen_ already
    // exist when Run begins.
    EventPump() : thread_([this] { Run(); }) {}
    ~EventPump() {
        // Run checks stop_ at least every 50 ms, when eXosip_event_wait times out, so the join
        // returns soon after.
        stop_ = true;
        thread_.join();
    }
    // Copies the matching events in arrival order under the lock, so callers can index and loop
    // over the result while the pump keeps appending.
    std::vector<Seen> Of(int type) {
        std::lock_guard lock(mutex_);
        std::vector<Seen> out;
        for (const Seen& s : seen_)
            if (s.type == type) out.push_back(s);
        return out;
    }
    // Polls until at least count events of the type have arrived; returns false if the timeout
    // passes first, which the tests turn into a failed assertion that prints the peer's logs.
    bool WaitCount(int type, size_t count, std::chrono::milliseconds timeout = 10000ms) {
        return WaitFor([&] { return Of(type).size() >= count; }, timeout);
    }

  private:
    void Run() {
        while (!stop_) {
            // Waits at most 50 ms, so the loop keeps turning and sees stop_ even when there is no
            // traffic.
            eXosip_event_t* ev = eXosip_event_wait(0, 50);
            // The default action and the automatic refresh run under the stack lock on every pass,
            // so subscriptions are refreshed even while no event arrives.
            eXosip_lock();
            int acted = ev ? eXosip_default_action(ev) : -1;
            eXosip_automatic_refresh();
            eXosip_unlock();
            if (!ev) continue;
            // Only events whose default action returned nonzero reach the presence handlers; the
            // event is freed either way.
            if (acted != 0) Dispatch(ev);
            eXosip_event_free(ev);
        }
    }
    // Calls the presence handler for the event type and records the outcome; other event types are
    // dropped without a record.
    void Dispatch(eXosip_event_t* ev) {
        int r = 0, status = -1;
        switch (ev->type) {
            case EXOSIP_SUBSCRIPTION_PROCEEDING:
                r = presence_subscription_proceeding(ev);
                break;
            case EXOSIP_SUBSCRIPTION_ANSWERED:
                r = presence_subscription_answered(ev);
                break;
            case EXOSIP_SUBSCRIPTION_REDIRECTED:
                r = presence_subscription_redirected(ev);
                break;
            case EXOSIP_SUBSCRIPTION_REQUESTFAILURE:
                r = presence_subscription_requestfailure(ev);
                break;
            case EXOSIP_SUBSCRIPTION_SERVERFAILURE:
                r = presence_subscription_serverfailure(ev);
                break;
            case EXOSIP_SUBSCRIPTION_GLOBALFAILURE:
                r = presence_subscription_globalfailure(ev);
                break;
            case EXOSIP_SUBSCRIPTION_NOTIFY:
                r = presence_subscription_notify(ev);
                // Looked up after the handler ran, with the rid it left on the event, so status is
                // the record's value after this NOTIFY; it stays -1 if the handler failed or no
                // record has that id.
                if (auto rec = find_subscription_by_sid(ev->rid); r == 0 && rec)
                    status = rec->presence_status;
                break;
            case EXOSIP_IN_SUBSCRIPTION_NEW:
                r = presence_insubscription_new(ev);
                break;
            case EXOSIP_IN_SUBSCRIPTION_RELEASED:
                r = presence_insubscription_released(ev);
                break;
            default:
                return;
        }
        // Only the append needs the lock; the handlers run outside it, so callers of Of are not
        // held up while a body is parsed.
        std::lock_guard lock(mutex_);
        seen_.push_back({ev->type, r, ev->rid, status});
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Seen> seen_;
    // Declared after the state Run uses, because members are built in order and the constructor
    // starts the thread.
    std::thread thread_;
};

// baresip with its presence module and contacts, driven through its UDP console.
class PresencePhone {
  public:
    // Writes config, accounts and contacts into a fresh temporary directory, starts baresip on
    // them, then waits for its SIP and console ports to be bound so that commands sent right after
    // reach it.
    PresencePhone(const std::string& account, const std::string& contacts)
        : sip_port_(FreeUdpPort()), cons_port_(FreeUdpPort()) {
        // Both listeners are pinned to loopback on ports picked free beforehand; the modules give
        // baresip a UDP console and SIP presence.
        std::ofstream(dir_ / "config")
            << "poll_method epoll\n"
            << "sip_listen 127.0.0.1:" << sip_port_ << "\n"
            << "net_interface 127.0.0.1\n"
            << "cons_listen 127.0.0.1:" << cons_port_ << "\n"
            << "module_path /usr/lib/baresip/modules\n"
            << "module cons.so\nmodule presence.so\n"
            << "module_app account.so\nmodule_app contact.so\nmodule_app menu.so\n";
        std::ofstream(dir_ / "accounts") << account << "\n";
        std::ofstream(dir_ / "contacts") << contacts << "\n";
        Process::Options o;
        o.logFile = dir_ / "baresip.log";
        // -t bounds its life should it ignore the stop signal.
        proc_ = std::make_unique<Process>(
            std::vector<std::string>{"baresip", "-f", dir_.path().string(), "-t", "60"}, o);
        // Waits up to 5 s for both ports.
        WaitFor([&] { return UdpPortBound(cons_port_) && UdpPortBound(sip_port_); }, 5000ms);
    }
    int port() const { return sip_port_; }
    // Runs a console command; what baresip printed in reply.
    std::string Command(const std::string& command) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(cons_port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // 0 s plus 300000 µs: the receive timeout that ends the reply loop.
        timeval tv{0, 300000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string line = command + "\n";
        sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::string out;
        char buf[4096];
        // recv fails once the timeout expires, and that ends the loop.
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
        close(fd);
        return out;
    }
    std::string log() const { return ReadFile(dir_ / "baresip.log"); }

  private:
    int sip_port_;
    int cons_port_;
    // Declared before proc_, so proc_ is destroyed first and the directory outlives the process
    // object.
    TempDir dir_{"telvaro-baresip"};
    std::unique_ptr<Process> proc_;
};

class PresenceLoopback : public testing::Test {
  protected:
    // State left by another test is cleared before eXosip starts; the pump thread starts last,
    // once the stack is listening.
    void SetUp() override {
        presence_reset();
        sip_account_remove(-1, 0);
        ASSERT_EQ(eXosip_init(), 0);
        port_ = FreeUdpPort();
        // UDP on loopback at a free port; port_ is this side's address in the identity and the
        // target the sipp watchers send to.
        ASSERT_EQ(eXosip_listen_addr(IPPROTO_UDP, "127.0.0.1", port_, AF_INET, 0), 0);
        pump_ = std::make_unique<EventPump>();
    }
    void TearDown() override {
        // The pump goes first: its thread calls into eXosip, so it has to be joined before
        // eXosip_quit.
        pump_.reset();
        eXosip_quit();
        sip_account_remove(-1, 0);
        presence_reset();
    }
    // This side's identity, at the server where the contacts live.
    void Identity(int server_port) {
        // The identity points at this stack's own listener. Domain and registrar name the peer on
        // server_port, where subscribe_presence addresses contacts given by user name, as the
        // remote_uri check for user42 shows.
        sip_account a;
        a.identity = "sip:me@127.0.0.1:" + std::to_string(port_);
        a.domain = "127.0.0.1:" + std::to_string(server_port);
        a.registrar = "sip:" + a.domain;
        a.auth_user = a.user = "me";
        a.password = a.user_password = "secret";
        ASSERT_GE(sip_account_add(a), 0);
    }
    // Starts sipp against this stack's port, putting -s me (this side's user in the request URI)
    // ahead of the caller's own arguments.
    std::unique_ptr<Sipp> Watchers(const std::string& scenario, std::vector<std::string> args) {
        args.insert(args.begin(), {"-s", "me"});
        return std::make_unique<Sipp>(Scenario(scenario), "127.0.0.1:" + std::to_string(port_),
                                      args, 40);
    }

    int port_ = 0;
    std::unique_ptr<EventPump> pump_;
};

// Follows one subscription through the notifier scenario: four NOTIFYs with different statuses, a
// refresh that brings two more, then the unsubscribe that ends the scenario.
TEST_F(PresenceLoopback, SubscriptionFollowsTheNotifierThroughItsLife) {
    Sipp notifier(Scenario("notifier.xml"));
    Identity(notifier.port());
    // The later subscribe of "bob" returns this same id, so the spaces around the name do not make
    // another contact.
    int id = subscribe_presence(" bob ");
    ASSERT_GE(id, 0);
    ASSERT_LT(id, PRESENCE_TABLE_SIZE);

    // open (a note saying "closed"), on the phone, pending, CLOSED (a note saying "open").
    ASSERT_TRUE(pump_->WaitCount(EXOSIP_SUBSCRIPTION_NOTIFY, 4))
        << notifier.log() << notifier.messages();
    auto notifies = pump_->Of(EXOSIP_SUBSCRIPTION_NOTIFY);
    const int expected[] = {PRESENCE_ONLINE, PRESENCE_ON_THE_PHONE, PRESENCE_PENDING,
                            PRESENCE_CLOSED};
    // Each NOTIFY succeeded, carried the record id as rid and set the status in the scenario's
    // order; notes that say the opposite do not change it.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(notifies[i].result, 0);
        EXPECT_EQ(notifies[i].rid, id);
        EXPECT_EQ(notifies[i].status, expected[i]) << i;
    }

    // Subscribing again refreshes the same subscription in its dialog.
    EXPECT_EQ(subscribe_presence("bob"), id);
    ASSERT_TRUE(pump_->WaitCount(EXOSIP_SUBSCRIPTION_NOTIFY, 6)) << notifier.messages();
    notifies = pump_->Of(EXOSIP_SUBSCRIPTION_NOTIFY);
    // The refresh's first NOTIFY reports away.
    EXPECT_EQ(notifies[4].status, PRESENCE_AWAY);
    EXPECT_EQ(notifies[5].status, PRESENCE_AWAY);  // a body that does not parse changes nothing
    EXPECT_EQ(notifies[5].rid, id);

    // The record is freed at once; the notifier only finishes with exit code 0 once this
    // unsubscribe reaches it.
    presence_unsubscribe(id);
    EXPECT_FALSE(find_subscription_by_sid(id));
    EXPECT_EQ(notifier.wait(10000ms), 0) << notifier.log() << notifier.messages();
    // The closing NOTIFY takes no record and is not handed on.
    for (const Seen& s : pump_->Of(EXOSIP_SUBSCRIPTION_NOTIFY)) {
        if (s.result == 0) {
            EXPECT_EQ(s.rid, id);
        }
    }
    // No record is left in use anywhere in the table.
    for (int other = 0; other < PRESENCE_TABLE_SIZE; ++other)
        EXPECT_FALSE(find_subscription_by_sid(other)) << other;
}

// The notifier runs its scenario twice (-m 2), once for each subscription.
TEST_F(PresenceLoopback, RenewalEndsTheOldSubscriptionAndKeepsTheRecord) {
    Sipp notifier(Scenario("notifier_renew.xml"), "", {"-m", "2"});
    Identity(notifier.port());
    int id = subscribe_presence("bob");
    ASSERT_GE(id, 0);
    ASSERT_TRUE(pump_->WaitCount(EXOSIP_SUBSCRIPTION_NOTIFY, 1)) << notifier.log();

    // Dropping the subscription ends it at the notifier (which checks for Expires 0), and the
    // contact subscribed anew gets its old record back.
    EXPECT_EQ(free_subscription(id), 0);
    EXPECT_FALSE(find_subscription_by_sid(id));
    // Freeing a record that is not in use returns -1.
    EXPECT_EQ(free_subscription(id), -1);
    // Same id, because the freed record kept its target.
    EXPECT_EQ(subscribe_presence("bob"), id);
    // Counts successful NOTIFYs for this id that report online; each run sends one, so the wait is
    // for 2.
    auto online = [&] {
        int n = 0;
        for (const Seen& s : pump_->Of(EXOSIP_SUBSCRIPTION_NOTIFY))
            n += s.result == 0 && s.rid == id && s.status == PRESENCE_ONLINE;
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return online() == 2; }, 10000ms)) << notifier.messages();
    presence_unsubscribe(id);
    EXPECT_EQ(notifier.wait(15000ms), 0) << notifier.log() << notifier.messages();
}

// A 404 to the SUBSCRIBE reaches the request failure handler, which returns 0 and leaves no record
// under the id.
TEST_F(PresenceLoopback, UnknownUserFreesTheRecord) {
    Sipp notifier(Scenario("notifier_404.xml"));
    Identity(notifier.port());
    int id = subscribe_presence("nobody");
    ASSERT_GE(id, 0);
    ASSERT_TRUE(pump_->WaitCount(EXOSIP_SUBSCRIPTION_REQUESTFAILURE, 1)) << notifier.messages();
    EXPECT_EQ(pump_->Of(EXOSIP_SUBSCRIPTION_REQUESTFAILURE)[0].result, 0);
    EXPECT_FALSE(find_subscription_by_sid(id));
    EXPECT_EQ(notifier.wait(10000ms), 0) << notifier.log();
}

TEST_F(PresenceLoopback, OneRecordPerContactAndNoneBeyondTheTable) {
    // sipp answers up to 100 subscriptions and sends no NOTIFY.
    Sipp notifier(Scenario("notifier_silent.xml"), "", {"-m", "100"});
    EXPECT_EQ(subscribe_presence("user0"), -1);  // no identity yet: nothing sent
    Identity(notifier.port());
    // Every id handed out must be distinct and lie within the table.
    std::vector<bool> taken(PRESENCE_TABLE_SIZE);
    for (int i = 0; i < PRESENCE_TABLE_SIZE; ++i) {
        int id = subscribe_presence(("user" + std::to_string(i)).c_str());
        ASSERT_GE(id, 0) << i;
        EXPECT_FALSE(taken[id]) << id;
        taken[id] = true;
    }
    // One contact more than the table holds is refused with -1; the 100 answers awaited next
    // assume a table of 100.
    EXPECT_EQ(subscribe_presence("user100"), -1);
    ASSERT_TRUE(pump_->WaitCount(EXOSIP_SUBSCRIPTION_ANSWERED, 100)) << notifier.log();
    EXPECT_EQ(notifier.wait(10000ms), 0) << notifier.log();
    for (const Seen& s : pump_->Of(EXOSIP_SUBSCRIPTION_ANSWERED)) EXPECT_EQ(s.result, 0);

    // The same contact again keeps its record.
    int again = -1;
    // Finds the record subscribed for user42 by its remote URI; every index must be in use,
    // because the table is full.
    for (int id = 0; id < PRESENCE_TABLE_SIZE && again < 0; ++id) {
        auto rec = find_subscription_by_sid(id);
        ASSERT_TRUE(rec);
        if (std::string(rec->remote_uri).find("user42@") != std::string::npos) again = id;
    }
    ASSERT_GE(again, 0);
    // A contact already in the table gets its existing record back instead of failing on the full
    // table.
    EXPECT_EQ(subscribe_presence("user42"), again);
}

TEST_F(PresenceLoopback, WatcherIsAnsweredRefreshedClosedAndForgotten) {
    // Before any watcher has subscribed, publishing returns -1.
    EXPECT_EQ(publish_presence_status(1), -1);
    auto watcher = Watchers("watcher.xml", {});
    // The watcher causes two new-subscription events, its first SUBSCRIBE and its refresh, yet the
    // watcher list holds a single entry.
    ASSERT_TRUE(pump_->WaitCount(EXOSIP_IN_SUBSCRIPTION_NEW, 2)) << watcher->messages();
    ASSERT_TRUE(WaitFor([] { return presence_watchers().size() == 1; }, 2000ms));
    EXPECT_EQ(presence_watchers()[0].presence_status, PRESENCE_ONLINE);
    // The closing status at shutdown. sipp takes no message while it is still answering the last
    // NOTIFY, so give it a moment.
    std::this_thread::sleep_for(300ms);
    // Returns 1 with one watcher; the scenario expects this closing NOTIFY and ends its
    // subscription, which leaves the watcher list empty.
    EXPECT_EQ(publish_presence_status(PRESENCE_CLOSED), 1);
    EXPECT_EQ(watcher->wait(15000ms), 0) << watcher->log() << watcher->messages();
    EXPECT_TRUE(presence_watchers().empty());
}

TEST_F(PresenceLoopback, WatchersInTurnNeverExhaustTheTable) {
    // 150 watchers, 50 per second, at most 20 at once; each one ends its subscription, so the
    // released records are reused and the list ends empty.
    auto watchers = Watchers("watcher_churn.xml", {"-m", "150", "-r", "50", "-l", "20"});
    EXPECT_EQ(watchers->wait(40000ms), 0) << watchers->log();
    EXPECT_TRUE(WaitFor([] { return presence_watchers().empty(); }, 2000ms));
}

TEST_F(PresenceLoopback, FullWatcherTableAnswersWithAnError) {
    // 100 watchers subscribe at 100 per second and stay, filling the watcher table.
    auto stay = Watchers("watcher_stay.xml", {"-m", "100", "-r", "100"});
    ASSERT_EQ(stay->wait(30000ms), 0) << stay->log();
    ASSERT_TRUE(WaitFor([] { return presence_watchers().size() == 100; }, 2000ms));
    // One watcher more; its scenario expects an error answer, and the table still holds 100.
    auto refused = Watchers("watcher_refused.xml", {});
    EXPECT_EQ(refused->wait(15000ms), 0) << refused->log() << refused->messages();
    EXPECT_EQ(presence_watchers().size(), 100u);
}

TEST_F(PresenceLoopback, BaresipNotifiesUs) {
    // regint=0 means no registration; the phone takes SUBSCRIBEs sent straight to its port.
    PresencePhone phone("<sip:alice@127.0.0.1;transport=udp>;regint=0", "");
    Identity(phone.port());
    // The phone goes online before the subscription, so its first NOTIFY reports online.
    phone.Command("/presence_online");
    int id = subscribe_presence("alice");
    ASSERT_GE(id, 0);
    // True once any NOTIFY for this record has left the given status.
    auto saw = [&](int status) {
        for (const Seen& s : pump_->Of(EXOSIP_SUBSCRIPTION_NOTIFY))
            if (s.rid == id && s.status == status) return true;
        return false;
    };
    ASSERT_TRUE(WaitFor([&] { return saw(PRESENCE_ONLINE); }, 10000ms)) << phone.log();
    phone.Command("/presence_offline");
    EXPECT_TRUE(WaitFor([&] { return saw(PRESENCE_CLOSED); }, 10000ms)) << phone.log();
    presence_unsubscribe(id);
    EXPECT_FALSE(find_subscription_by_sid(id));
}

TEST_F(PresenceLoopback, BaresipWatchesUs) {
    // baresip subscribes to its contacts once registered.
    Sipp registrar(SipFixture("registrar_plain.xml").string(), "", {"-key", "expires", "600"});
    PresencePhone phone(
        "<sip:alice@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=udp>;regint=600",
        "\"Me\" <sip:me@127.0.0.1:" + std::to_string(port_) + ">;presence=p2p");
    ASSERT_TRUE(pump_->WaitCount(EXOSIP_IN_SUBSCRIPTION_NEW, 1)) << phone.log();
    // The new-subscription handler must accept the phone's SUBSCRIBE.
    EXPECT_EQ(pump_->Of(EXOSIP_IN_SUBSCRIPTION_NEW)[0].result, 0);
    // Polls the phone's contact list for up to 10 s until the status text appears.
    auto shows = [&](const char* status) {
        return WaitFor([&] { return phone.Command("/contacts").find(status) != std::string::npos; },
                       10000ms);
    };
    EXPECT_TRUE(shows("Online")) << phone.log();
    // The one watcher, the phone, is notified, and its contact then shows Offline.
    EXPECT_EQ(publish_presence_status(PRESENCE_CLOSED), 1);
    EXPECT_TRUE(shows("Offline")) << phone.log();
}

}  // namespace
