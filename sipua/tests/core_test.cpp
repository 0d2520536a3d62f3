// Start-up, shutdown, the event record and the event queue.
#include <cstddef>
#include <thread>

#include "ua.h"

namespace sipua::test {
namespace {

// Code written against 2.2.2 copies the record by sizeof and reads fields by offset.
static_assert(sizeof(eXosip_event_t) == 328);
// Each offset and enum value is pinned, so reordering fields or event types fails the build.
static_assert(offsetof(eXosip_event_t, textinfo) == 4);
static_assert(offsetof(eXosip_event_t, tid) == 296);
static_assert(offsetof(eXosip_event_t, ss_reason) == 324);
static_assert(EXOSIP_CALL_INVITE == 5 && EXOSIP_CALL_MESSAGE_NEW == 18 &&
              EXOSIP_CALL_CLOSED == 25 && EXOSIP_MESSAGE_NEW == 27 &&
              EXOSIP_SUBSCRIPTION_NOTIFY == 43 && EXOSIP_IN_SUBSCRIPTION_RELEASED == 46);

// Counts how many times the init hook runs across the whole test.
int gInitHookCalls = 0;

TEST(CoreTest, InitListenQuitCycles) {
    eXosip_set_init_hook([] { ++gInitHookCalls; });
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(eXosip_init(), 0);
        EXPECT_EQ(eXosip_init(), -1);  // one stack at a time
        // Port 0 takes a free port, which ListenPort then reports.
        ASSERT_EQ(eXosip_listen_addr(IPPROTO_UDP, "0.0.0.0", 0, AF_INET, 0), 0);
        EXPECT_GT(ListenPort(), 0);
        // A second listen on the same stack is refused.
        EXPECT_EQ(eXosip_listen_addr(IPPROTO_UDP, "0.0.0.0", 0, AF_INET, 0), -1);
        eXosip_quit();
    }
    eXosip_set_init_hook(nullptr);
    // Six: two eXosip_init calls in each of three cycles, so the hook runs on the refused second
    // call too.
    EXPECT_EQ(gInitHookCalls, 6);
    EXPECT_EQ(eXosip_event_wait(0, 10), nullptr);  // after quit: nothing, at once
}

TEST(CoreTest, ListenRefusesWhatItCannotServe) {
    ASSERT_EQ(eXosip_init(), 0);
    // Only UDP over IPv4 on a parseable address is accepted.
    EXPECT_EQ(eXosip_listen_addr(IPPROTO_TCP, "0.0.0.0", 0, AF_INET, 0), -1);
    EXPECT_EQ(eXosip_listen_addr(IPPROTO_UDP, "0.0.0.0", 0, AF_INET6, 0), -1);
    EXPECT_EQ(eXosip_listen_addr(IPPROTO_UDP, "no address", 0, AF_INET, 0), -1);
    EXPECT_EQ(eXosip_listen_addr(IPPROTO_UDP, "127.0.0.1", 0, AF_INET, 0), 0);
    eXosip_quit();
}

TEST(CoreTest, QuitWakesAWaiter) {
    ASSERT_EQ(eXosip_init(), 0);
    ASSERT_EQ(eXosip_listen_addr(IPPROTO_UDP, "127.0.0.1", 0, AF_INET, 0), 0);
    auto start = std::chrono::steady_clock::now();
    // The waiter blocks for up to 10s; quit must wake it with null long before that.
    std::thread waiter([] { EXPECT_EQ(eXosip_event_wait(10, 0), nullptr); });
    std::this_thread::sleep_for(100ms);
    eXosip_quit();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(CoreTest, LockIsRecursive) {
    ASSERT_EQ(eXosip_init(), 0);
    eXosip_lock();
    eXosip_lock();
    std::thread other([] {
        // The other thread gets the lock only after both holds are released, and join waits until
        // it has done so.
        eXosip_lock();  // must wait until both holds are released
        eXosip_unlock();
    });
    eXosip_unlock();
    eXosip_unlock();
    other.join();
    eXosip_quit();
}

int Hooked(int, char* address, int size, const char* dest) {
    std::snprintf(address, static_cast<size_t>(size), "10.9.8.7");
    return dest && dest[0] ? 0 : -1;
}

TEST(CoreTest, AddressGuessAndHook) {
    char ip[64] = {0};
    EXPECT_EQ(eXosip_guess_ip_for_via(AF_INET, ip, sizeof(ip), "127.0.0.1"), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    eXosip_set_guess_ip_hook(Hooked);
    EXPECT_EQ(eXosip_guess_ip_for_via(AF_INET, ip, sizeof(ip), "127.0.0.1"), 0);
    EXPECT_STREQ(ip, "10.9.8.7");
    EXPECT_EQ(eXosip_guess_localip(AF_INET, ip, sizeof(ip)), -1);  // no destination
    eXosip_set_guess_ip_hook(nullptr);
    char tiny[4] = {0};
    // A 4-byte buffer cuts the address, yet the last byte stays the terminator.
    eXosip_guess_ip_for_via(AF_INET, tiny, sizeof(tiny), "127.0.0.1");
    EXPECT_EQ(tiny[3], '\0');
}

// The hook's address is what goes into Via and Contact.
TEST(CoreTest, HookAddressReachesVia) {
    ASSERT_EQ(eXosip_init(), 0);
    ASSERT_EQ(eXosip_listen_addr(IPPROTO_UDP, "127.0.0.1", 0, AF_INET, 0), 0);
    // The hook is set only while the REGISTER is being built and is removed before the asserts, so
    // a failure does not leave it installed.
    eXosip_set_guess_ip_hook(Hooked);
    osip_message_t* reg = nullptr;
    int rid = eXosip_register_build_initial_register("sip:al@127.0.0.1", "sip:127.0.0.1:9", nullptr,
                                                     60, &reg);
    eXosip_set_guess_ip_hook(nullptr);
    ASSERT_GT(rid, 0);
    auto* via = static_cast<osip_via_t*>(osip_list_get(&reg->vias, 0));
    EXPECT_STREQ(via->host, "10.9.8.7");
    osip_contact_t* contact = nullptr;
    ASSERT_EQ(osip_message_get_contact(reg, 0, &contact), 0);
    EXPECT_STREQ(contact->url->host, "10.9.8.7");
    // The built REGISTER carries Max-Forwards 70.
    EXPECT_EQ(HeaderValue(reg, "max-forwards"), "70");
    osip_message_free(reg);
    eXosip_quit();
}

}  // namespace
}  // namespace sipua::test
