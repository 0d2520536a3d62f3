// Registration, unregistration and instant messages against sipp on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "peer_harness.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/engine/sip/sdp.h"

namespace {

using namespace peer;
using SipRegistrationPeer = Peer;

// A registrar that challenges the account once.
std::string challenging_registrar() {
    // Two REGISTERs per run: the first gets a 401 whose challenge is built from {REALM} and
    // {NONCE}, and the second is checked by verifyauth against {USER} and {PASSWORD}. A valid one
    // jumps to "good" and gets a 200 whose Contact grants 600 s, with Expires 3600 and the
    // {ROUTES} text; an invalid one gets a 403 and jumps to "end". Only the 401 adds a new To tag.
    return scenario(R"(
  <recv request="REGISTER"/>)" +
                    answer("401 Unauthorized",
                           "WWW-Authenticate: Digest realm=\"{REALM}\", nonce=\"{NONCE}\", "
                           "algorithm=MD5\n") +
                    R"(
  <recv request="REGISTER">
    <action><verifyauth assign_to="authvalid" username="{USER}" password="{PASSWORD}"/></action>
  </recv>
  <nop hide="true" test="authvalid" next="good"/>)" +
                    answer("403 Forbidden", "", false) + R"(
  <nop hide="true" next="end"/>
  <label id="good"/>)" +
                    answer("200 OK",
                           "Contact: <sip:{USER}@127.0.0.1:9>;expires=600\nExpires: 3600\n{ROUTES}",
                           false) +
                    R"(
  <label id="end"/>)");
}

// Registers every REGISTER it gets, on any number of registrations.
std::string open_registrar() {
    // The jump back to "top" lets a single sipp call answer any number of REGISTERs, each with a
    // 200 and Expires 1800.
    return scenario(R"(
  <label id="top"/>
  <recv request="REGISTER"/>)" +
                    answer("200 OK", "Expires: 1800\n") + R"(
  <nop hide="true" next="top"/>)");
}

// Each sipp call takes one MESSAGE and answers 200, so a run with N calls expects N MESSAGEs.
std::string message_sink() {
    return scenario(R"(
  <recv request="MESSAGE"/>)" +
                    answer("200 OK"));
}

TEST_F(SipRegistrationPeer, RegisterWithDigestAndServiceRouteKeptPerAccount) {
    // The same user name at two providers, each with its own password and realm.
    const std::string routes =
        "Service-Route: <sip:orig@[local_ip]:[local_port];lr>\n"
        "Service-Route: <sip:term@[local_ip]:[local_port];lr>\n";
    // [local_ip] and [local_port] in ROUTES are filled in by sipp when it sends, so the
    // Service-Route values point back at this sipp's own port. That is why the expected value
    // below is built from one.port().
    Sipp one(dir, "one", challenging_registrar(),
             {{"REALM", "one.test"},
              {"NONCE", "4fa2b9c1d0e3"},
              {"USER", "alice"},
              {"PASSWORD", "secret-one"},
              {"ROUTES", routes}});
    // An empty ROUTES leaves this registrar's 200 without any Service-Route, so account b should
    // store none.
    Sipp two(dir, "two", challenging_registrar(),
             {{"REALM", "two.test"},
              {"NONCE", "77aa00bb11cc"},
              {"USER", "alice"},
              {"PASSWORD", "secret-two"},
              {"ROUTES", ""}});
    int a = sip_account_add(account("alice", "secret-one", one.domain()));
    int b = sip_account_add(account("alice", "secret-two", two.domain()));
    int rid_a = register_account(a, SIP_ACCOUNT_BY_ID);
    // Position 1 is b only because SetUp emptied the list and a was added first; this selects
    // accounts both by id and by position.
    int rid_b = register_account(1, SIP_ACCOUNT_BY_POSITION);
    ASSERT_GE(rid_a, 0);
    ASSERT_GE(rid_b, 0);
    // The matcher accepts success or failure for the rid, so a failed registration still returns
    // an event and the type checks below report it.
    const eXosip_event_t* ev_a = stack->wait(registration_event(rid_a));
    const eXosip_event_t* ev_b = stack->wait(registration_event(rid_b));
    ASSERT_TRUE(ev_a && ev_b) << one.log() << two.log();
    EXPECT_EQ(ev_a->type, EXOSIP_REGISTRATION_SUCCESS);
    EXPECT_EQ(ev_b->type, EXOSIP_REGISTRATION_SUCCESS);
    EXPECT_EQ(sip_account_count_registered(), 2);
    auto acct_a = sip_account_find(a, SIP_ACCOUNT_BY_ID);
    auto acct_b = sip_account_find(b, SIP_ACCOUNT_BY_ID);
    EXPECT_EQ(acct_a->realm, "one.test");
    EXPECT_EQ(acct_b->realm, "two.test");
    const std::string at = "@127.0.0.1:" + std::to_string(one.port()) + ";lr>";
    EXPECT_EQ(acct_a->service_route, "<sip:orig" + at + ",<sip:term" + at);
    EXPECT_EQ(acct_b->service_route, "");
    {
        // The registration record belongs to the stack, whose event thread may be using it, so it
        // is read only while the stack lock is held.
        StackLockForTest lock;
        eXosip_reg_t* reg = nullptr;
        ASSERT_EQ(eXosip_reg_find_id(&reg, rid_a), 0);
        EXPECT_EQ(reg->r_reg_period, 660);  // the contact's grant of 600 s wins over Expires
    }
    EXPECT_EQ(one.finish(), 0);
    EXPECT_EQ(two.finish(), 0);
    auto regs = one.received("REGISTER");
    ASSERT_EQ(regs.size(), 2u);
    // The first, unauthenticated REGISTER asks for 1800 s and offers path support; the second
    // carries credentials naming the realm of this server's challenge.
    EXPECT_EQ(regs[0].header("supported"), "path");
    EXPECT_EQ(regs[0].header("expires"), "1800");
    EXPECT_NE(regs[1].text.find("realm=\"one.test\""), std::string::npos);
    auto regs_two = two.received("REGISTER");
    ASSERT_EQ(regs_two.size(), 2u);
    // Account b's credentials must not use the realm that account a learned for the same user
    // name.
    EXPECT_EQ(regs_two[1].text.find("one.test"), std::string::npos);
}

TEST_F(SipRegistrationPeer, InstantMessagesAndComposingNotices) {
    Sipp sink(dir, "sink", message_sink(), {}, 3);
    registered_account("alice", sink.domain(), 904);
    EXPECT_NE(send_instant_message("bob", "hello there", IM_TEXT), -1);
    EXPECT_NE(send_instant_message("bob", nullptr, IM_COMPOSING_ACTIVE), -1);
    EXPECT_NE(send_instant_message("bob", nullptr, IM_COMPOSING_IDLE), -1);
    // A user name of 100 characters is refused before sending, as is one with CR LF, which would
    // inject a header. Neither reaches the sink, so it still sees exactly three MESSAGEs.
    EXPECT_EQ(send_instant_message(std::string(100, 'b').c_str(), "x", IM_TEXT), -1);
    EXPECT_EQ(send_instant_message("bob\r\nX-Evil: 1", "x", IM_TEXT), -1);
    EXPECT_EQ(sink.finish(), 0);
    auto messages = sink.received("MESSAGE");
    ASSERT_EQ(messages.size(), 3u);
    const std::pair<const char*, const char*> expected[] = {
        {"text/plain", "hello there"},
        {"application/im-iscomposing+xml", iscomposing_body(1)},
        {"application/im-iscomposing+xml", iscomposing_body(2)}};
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].content_type(), expected[i].first);
        EXPECT_EQ(messages[i].body(), expected[i].second);
        EXPECT_EQ(messages[i].header("expires"), "120");
        EXPECT_EQ(messages[i].from_user(), "alice");
        // rfind at position 0 is a starts-with test on the request line.
        EXPECT_EQ(messages[i].text.rfind("MESSAGE sip:bob@" + sink.domain() + " SIP/2.0", 0), 0u);
    }
}

TEST_F(SipRegistrationPeer, UnregisteringTakesTheIdentityAtThatPosition) {
    Sipp registrar(dir, "registrar", open_registrar(), {}, 100);  // one call a registration
    const std::string server = registrar.domain();
    // Alice's id is the position that bob then holds: [alice, fillers..., bob].
    sip_account_remove(sip_account_add(account("gone", "pw", server)), SIP_ACCOUNT_BY_ID);
    const int a = sip_account_add(account("alice", "pw", server));
    for (int i = 1; i < a; ++i)
        sip_account_add(account("filler" + std::to_string(i), "pw", server));
    const int b = sip_account_add(account("bob", "pw", server));
    ASSERT_EQ(sip_account_find(a, SIP_ACCOUNT_BY_POSITION)->id, b);
    for (int id : {a, b, a}) {  // alice's REGISTER is the last one built
        int rid = register_account(id, SIP_ACCOUNT_BY_ID);
        ASSERT_GE(rid, 0);
        ASSERT_TRUE(stack->wait(registration_event(rid))) << registrar.log();
    }
    // Bob's rid is read now, because his record is gone once his unregistration is answered.
    const int rid_b = sip_account_find(b, SIP_ACCOUNT_BY_ID)->reg_id;
    // a is taken as a position here, so bob is the one unregistered: his event is awaited, and he
    // is removed while alice stays.
    ASSERT_NE(unregister_account(a), -1);
    ASSERT_TRUE(stack->wait(registration_event(rid_b)));
    EXPECT_FALSE(sip_account_find(b, SIP_ACCOUNT_BY_ID));
    EXPECT_TRUE(sip_account_find(a, SIP_ACCOUNT_BY_ID));

    // At quit: identities that never registered go at once, a registered one on its answer.
    {
        StackLockForTest hold_answers;  // so that alice's answer cannot remove her before the count
        // The fillers never registered, so they are removed at once. Alice is the one
        // unregistration sent, and she stays counted until her answer is handled.
        EXPECT_EQ(unregister_all_accounts(), 1);
        EXPECT_EQ(sip_account_count(), 1);
    }
    EXPECT_TRUE(tk::WaitFor([] { return sip_account_count() == 0; }, 10s));
    // With no identities left, the call reports -1.
    EXPECT_EQ(unregister_all_accounts(), -1);

    auto regs = registrar.received("REGISTER");
    // The five are alice, bob, alice, then bob's and alice's unregistrations, each with Expires 0.
    ASSERT_EQ(regs.size(), 5u);
    EXPECT_EQ(regs[3].from_user(), "bob");
    EXPECT_EQ(regs[3].header("expires"), "0");
    EXPECT_EQ(regs[4].from_user(), "alice");
    EXPECT_EQ(regs[4].header("expires"), "0");
}

TEST_F(SipRegistrationPeer, RealmGoesToTheAccountOfTheChallengedServer) {
    // A null user, an empty host, an empty realm, or a realm that is only a pair of quotes is
    // refused with -1.
    EXPECT_EQ(sip_account_set_realm(nullptr, "h", "r"), -1);
    EXPECT_EQ(sip_account_set_realm("u", "", "r"), -1);
    EXPECT_EQ(sip_account_set_realm("u", "h", ""), -1);
    EXPECT_EQ(sip_account_set_realm("u", "h", "\"\""), -1);
    const int a = sip_account_add(account("alice", "pw1", "127.0.0.1:5070"));
    const int b = sip_account_add(account("alice", "pw2", "127.0.0.1:5080"));
    auto realms = [&] {
        return sip_account_find(a, SIP_ACCOUNT_BY_ID)->realm + "|" +
               sip_account_find(b, SIP_ACCOUNT_BY_ID)->realm;
    };
    // Surrounding quotes are removed before the realm is stored, so setting "two" again on the
    // next call changes nothing.
    EXPECT_EQ(sip_account_set_realm("alice", "127.0.0.1:5080", "\"two\""), 0);
    EXPECT_EQ(realms(), "|two");
    EXPECT_EQ(sip_account_set_realm("alice", "127.0.0.1:5080", "two"), 0);
    EXPECT_EQ(realms(), "|two");
    EXPECT_EQ(sip_account_set_realm("alice", "127.0.0.1:5080", "other"), 0);
    EXPECT_EQ(realms(), "|other");
    // Without a port in the From URI the host alone decides.
    EXPECT_EQ(sip_account_set_realm("alice", "127.0.0.1", "one"), 0);
    EXPECT_EQ(realms(), "one|other");
    // An unknown user, or a host and port that match no account, still returns 0 but leaves both
    // realms as they were.
    EXPECT_EQ(sip_account_set_realm("bob", "127.0.0.1:5070", "x"), 0);
    EXPECT_EQ(sip_account_set_realm("alice", "127.0.0.1:5090", "x"), 0);
    EXPECT_EQ(realms(), "one|other");
}

}  // namespace
