/*
 * Tests of the SIP account list: ids, removal and lookup by id, position or registration id, the
 * registered-only getters, service routes, and reading while another thread adds and removes. Each
 * test starts and ends by emptying the list with sip_account_remove(-1, 0). A helper builds
 * complete account templates from a user and a server. Another helper makes an account count as
 * registered by setting a registration id and then state 1 for that id.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "telvaro/engine/sip/identity.h"

namespace {

sip_account account(const std::string& user, const std::string& server) {
    sip_account a;
    a.identity = "sip:" + user + "@" + server;
    a.registrar = "sip:" + server;
    a.domain = server;
    a.auth_user = a.user = user;
    a.password = a.user_password = "pw-" + user;
    return a;
}

// Reads positions from 0 upward until find returns empty, so the ids come back in list order.
std::vector<int> ids() {
    std::vector<int> out;
    for (int pos = 0; auto a = sip_account_find(pos, SIP_ACCOUNT_BY_POSITION); ++pos)
        out.push_back(a->id);
    return out;
}

// The state is set through the registration id, so that id must be assigned first.
void registered(int id, int rid) {
    sip_account_set_reg_id(id, rid, SIP_ACCOUNT_BY_ID);
    sip_account_set_state_by_reg_id(rid, 1);
}

class SipIdentities : public ::testing::Test {
  protected:
    void SetUp() override { sip_account_remove(-1, 0); }
    void TearDown() override { sip_account_remove(-1, 0); }
};

// Ids go up by one. After c is removed, the next id d is still greater than c. A new account
// starts with reg_id and state at -1.
TEST_F(SipIdentities, IdsAreNeverReused) {
    int a = sip_account_add(account("a", "one.test"));
    int b = sip_account_add(account("b", "one.test"));
    int c = sip_account_add(account("c", "one.test"));
    ASSERT_EQ(b, a + 1);
    ASSERT_EQ(c, a + 2);
    sip_account_remove(c, SIP_ACCOUNT_BY_ID);
    int d = sip_account_add(account("d", "one.test"));
    EXPECT_GT(d, c);
    sip_account_remove(a, SIP_ACCOUNT_BY_ID);
    EXPECT_EQ(ids(), (std::vector<int>{b, d}));
    auto first = sip_account_find(0, SIP_ACCOUNT_BY_POSITION);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->reg_id, -1);
    EXPECT_EQ(first->state, -1);
    EXPECT_EQ(first->user, "b");
}

// A template without a password or without an auth user is refused with -1, and nothing is stored.
TEST_F(SipIdentities, TemplateWithoutCredentialsAddsNothing) {
    sip_account no_password = account("a", "one.test");
    no_password.password.clear();
    sip_account no_user = account("b", "one.test");
    no_user.auth_user.clear();
    EXPECT_EQ(sip_account_add(no_password), -1);
    EXPECT_EQ(sip_account_add(no_user), -1);
    EXPECT_EQ(sip_account_count(), 0);
}

// Removing by an unknown registration id or with mode 7 changes nothing. Position 0 removes the
// first account, a. Id -1 with SIP_ACCOUNT_BY_ID empties the list.
TEST_F(SipIdentities, RemoveByEachMode) {
    int a = sip_account_add(account("a", "one.test"));
    int b = sip_account_add(account("b", "one.test"));
    int c = sip_account_add(account("c", "one.test"));
    sip_account_set_reg_id(c, 41, SIP_ACCOUNT_BY_ID);
    sip_account_remove(99, SIP_ACCOUNT_BY_REG_ID);  // no such registration
    EXPECT_EQ(sip_account_count(), 3);
    sip_account_remove(41, SIP_ACCOUNT_BY_REG_ID);
    EXPECT_EQ(ids(), (std::vector<int>{a, b}));
    sip_account_remove(0, SIP_ACCOUNT_BY_POSITION);
    EXPECT_EQ(ids(), (std::vector<int>{b}));
    sip_account_remove(b, 7);  // unknown mode matches nothing
    EXPECT_EQ(sip_account_count(), 1);
    sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
    EXPECT_EQ(sip_account_count(), 0);
}

// A position past the end, or an unknown mode, gives an empty string. Find does not take
// SIP_ACCOUNT_BY_REG_ID.
TEST_F(SipIdentities, GettersByIdAndPosition) {
    sip_account_add(account("a", "one.test"));
    int b = sip_account_add(account("b", "two.test:5070"));
    EXPECT_EQ(sip_account_get_identity(b, SIP_ACCOUNT_BY_ID), "sip:b@two.test:5070");
    EXPECT_EQ(sip_account_get_registrar(1, SIP_ACCOUNT_BY_POSITION), "sip:two.test:5070");
    EXPECT_EQ(sip_account_get_domain(b, SIP_ACCOUNT_BY_ID), "two.test:5070");
    EXPECT_EQ(sip_account_get_domain(2, SIP_ACCOUNT_BY_POSITION), "");
    EXPECT_EQ(sip_account_get_domain(b, 9), "");
    EXPECT_FALSE(sip_account_find(b, SIP_ACCOUNT_BY_REG_ID));  // not a find mode
}

// With no account registered, only the lookup that does not require registration finds b by
// domain.
TEST_F(SipIdentities, RegisteredNeedsRegistrationIdAndState) {
    int a = sip_account_add(account("a", "one.test"));
    int b = sip_account_add(account("b", "two.test"));
    EXPECT_EQ(sip_account_first_registered(), -1);
    EXPECT_EQ(sip_account_find_by_domain("two.test", SIP_ACCOUNT_BY_ID, nullptr, true), -1);
    EXPECT_EQ(sip_account_find_by_domain("two.test", SIP_ACCOUNT_BY_ID, nullptr, false), b);

    // State 1 without a registration id is not registered for the password getters.
    registered(b, 12);
    // The state stays 1, but with the id unset the registered getters treat b as not registered.
    sip_account_set_reg_id(b, -1, SIP_ACCOUNT_BY_ID);
    EXPECT_EQ(sip_account_registered_domain(b, SIP_ACCOUNT_BY_ID), "");

    registered(b, 12);
    EXPECT_EQ(sip_account_registered_domain(b, SIP_ACCOUNT_BY_ID), "two.test");
    EXPECT_EQ(sip_account_registered_password(12, SIP_ACCOUNT_BY_REG_ID), "pw-b");
    EXPECT_EQ(sip_account_registered_username(1, SIP_ACCOUNT_BY_POSITION), "b");
    EXPECT_EQ(sip_account_registered_username(a, SIP_ACCOUNT_BY_ID), "");
    EXPECT_EQ(sip_account_first_registered(), b);
    EXPECT_EQ(sip_account_count_registered(), 1);
    // Position mode returns b's position, 1. A user filter of "b" keeps the match and "x" drops
    // it. The domain match is case-sensitive, so "TWO.test" finds nothing.
    EXPECT_EQ(sip_account_find_by_domain("two.test", SIP_ACCOUNT_BY_POSITION, nullptr, true), 1);
    EXPECT_EQ(sip_account_find_by_domain("two.test", SIP_ACCOUNT_BY_ID, "b", true), b);
    EXPECT_EQ(sip_account_find_by_domain("two.test", SIP_ACCOUNT_BY_ID, "x", true), -1);
    EXPECT_EQ(sip_account_find_by_domain("TWO.test", SIP_ACCOUNT_BY_ID, nullptr, true), -1);
}

// The route is stored only on the account whose registration id is 2, so a keeps an empty route.
TEST_F(SipIdentities, ServiceRouteStaysWithItsIdentity) {
    int a = sip_account_add(account("a", "one.test"));
    int b = sip_account_add(account("b", "two.test"));
    registered(a, 1);
    registered(b, 2);
    sip_account_set_service_route_by_reg_id(2, "<sip:edge.two.test;lr>");
    EXPECT_EQ(sip_account_find(a, SIP_ACCOUNT_BY_ID)->service_route, "");
    EXPECT_EQ(sip_account_find(b, SIP_ACCOUNT_BY_ID)->service_route, "<sip:edge.two.test;lr>");
}

// One thread adds, registers and removes 2000 accounts while the main thread keeps reading
// positions 0 to 2 and searching by domain. At the end every added account has been removed.
TEST_F(SipIdentities, EventThreadMayRemoveWhileTheMainThreadReads) {
    std::atomic<bool> done{false};
    std::thread events([&] {
        for (int i = 0; i < 2000; ++i) {
            int id = sip_account_add(account("u" + std::to_string(i % 7), "one.test"));
            // The registration id is made equal to the account id, so removal by registration id
            // hits exactly this account.
            sip_account_set_reg_id(id, id, SIP_ACCOUNT_BY_ID);
            sip_account_remove(id, SIP_ACCOUNT_BY_REG_ID);
        }
        done = true;
    });
    size_t seen = 0;
    while (!done) {
        for (int pos = 0; pos < 3; ++pos) {
            seen += sip_account_get_identity(pos, SIP_ACCOUNT_BY_POSITION).size();
            if (auto a = sip_account_find(pos, SIP_ACCOUNT_BY_POSITION)) seen += a->domain.size();
        }
        sip_account_find_by_domain("one.test", SIP_ACCOUNT_BY_ID, "u3", false);
    }
    events.join();
    EXPECT_EQ(sip_account_count(), 0);
    (void)seen;
}

}  // namespace
