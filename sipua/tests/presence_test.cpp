// Subscriptions both ways against sipp: a presence notifier, a refusing one and a subscriber.
#include <cstring>
#include <string>

#include "telvaro/testkit/testkit_sip.h"
#include "ua.h"

namespace sipua::test {
namespace {

using telvaro::testkit::SipFixture;
using telvaro::testkit::Sipp;

// Sends a presence SUBSCRIBE to bob at the given port asking for 900 s, and returns the
// subscription id from the send. It returns -1 if the build fails.
int Subscribe(int port) {
    // The RAII lock covers the build and the send, and it is released on both return paths.
    Locked lock;
    std::string to = "sip:bob@127.0.0.1:" + std::to_string(port);
    osip_message_t* sub = nullptr;
    if (eXosip_subscribe_build_initial_request(&sub, to.c_str(), "<sip:alice@127.0.0.1>", "",
                                               "presence", 900) != 0) {
        return -1;
    }
    osip_message_set_accept(sub, "application/pidf+xml");
    return eXosip_subscribe_send_initial_request(sub);
}

class PresenceTest : public UaTest {};

TEST_F(PresenceTest, NotifyBodyReachesTheApplicationAndRefreshes) {
    // FakeClock moves time forward for the refresh checks without any real waiting.
    FakeClock clock;
    Sipp sipp(SipFixture("notifier.xml").string());
    int sid = Subscribe(sipp.port());
    ASSERT_GT(sid, 0);
    // The notifier sends its NOTIFY right after the 200: when both are read at once, the
    // NOTIFY (which starts the dialog) is reported first.
    Event answered, notify;
    // The loop stops once both events are held or Next returns none, whatever order they arrive
    // in.
    while (!answered || !notify) {
        Event e = Next();
        if (!e) break;
        if (e->type == EXOSIP_SUBSCRIPTION_ANSWERED && !answered) answered = std::move(e);
        // e is tested again because the line above may have moved it into answered.
        if (e && e->type == EXOSIP_SUBSCRIPTION_NOTIFY && !notify) notify = std::move(e);
    }
    ASSERT_TRUE(answered) << sipp.log();
    EXPECT_EQ(answered->sid, sid);
    ASSERT_TRUE(notify) << sipp.log();
    EXPECT_EQ(notify->sid, sid);
    // A positive did shows that the NOTIFY set up a dialog, which the refresh and the unsubscribe
    // below use.
    EXPECT_GT(notify->did, 0);
    EXPECT_EQ(notify->ss_status, EXOSIP_SUBCRSTATE_ACTIVE);
    EXPECT_EQ(HeaderValue(notify->request, "event"), "presence");
    osip_body_t* body = nullptr;
    ASSERT_EQ(osip_message_get_body(notify->request, 0, &body), 0);
    std::string pidf(body->body, body->length);
    EXPECT_NE(pidf.find("<basic>open</basic>"), std::string::npos) << pidf;
    EXPECT_NE(pidf.find("</presence>"), std::string::npos);

    // The notifier granted 600 s: the refresh is due 60 s before that, inside the dialog.
    clock.Advance(530s);
    {
        Locked lock;
        // At 530 s the refresh is not due yet, since 600 - 60 = 540, so no answer may arrive
        // within 300 ms.
        eXosip_automatic_refresh();
    }
    EXPECT_FALSE(NextOf(EXOSIP_SUBSCRIPTION_ANSWERED, 300ms));
    clock.Advance(20s);
    {
        Locked lock;
        // Now 530 + 20 = 550 s have passed, which is beyond 540, so this pass sends the refresh.
        eXosip_automatic_refresh();
    }
    Event refreshed = NextOf(EXOSIP_SUBSCRIPTION_ANSWERED);
    ASSERT_TRUE(refreshed) << sipp.log();
    EXPECT_EQ(refreshed->did, notify->did);
    // The refresh is sent inside the dialog, so its To carries the remote tag.
    EXPECT_FALSE(TagOfTo(refreshed->request).empty());

    // Unsubscribing the way applications do it: their own Expires 0 on a refresh, which must
    // replace the refresh's own Expires rather than follow it.
    {
        Locked lock;
        osip_message_t* sub = nullptr;
        ASSERT_EQ(eXosip_subscribe_build_refresh_request(notify->did, &sub), 0);
        osip_message_set_header(sub, "Event", "presence");
        // Both headers are set by the application on top of the ones the built refresh already
        // has.
        osip_message_set_header(sub, "Expires", "0");
        ASSERT_EQ(eXosip_subscribe_send_refresh_request(notify->did, sub), 0);
    }
    ASSERT_TRUE(NextOf(EXOSIP_SUBSCRIPTION_ANSWERED)) << sipp.log();
    // Expires 0 ends the subscription, so a release follows the answer.
    ASSERT_TRUE(NextOf(EXOSIP_SUBSCRIPTION_RELEASED));
    EXPECT_EQ(sipp.wait(5s), 0) << sipp.log();
    std::string seen = sipp.messages();
    // This takes the last SUBSCRIBE sipp saw and cuts it at the blank line, so only its headers
    // are counted.
    std::string last = seen.substr(seen.rfind("SUBSCRIBE sip:"));
    last = last.substr(0, last.find("\r\n\r\n"));
    EXPECT_EQ(CountOf(last, "Expires:"), 1) << last;
    EXPECT_EQ(CountOf(last, "Event:"), 1) << last;
    EXPECT_NE(last.find("Expires: 0"), std::string::npos) << last;
}

// The notifier's 404 must arrive as a request failure tied to the sid that Subscribe returned.
TEST_F(PresenceTest, RefusedSubscriptionIsARequestFailure) {
    Sipp sipp(SipFixture("subscribe_404.xml").string());
    int sid = Subscribe(sipp.port());
    Event failed = NextOf(EXOSIP_SUBSCRIPTION_REQUESTFAILURE);
    ASSERT_TRUE(failed) << sipp.log();
    EXPECT_EQ(failed->sid, sid);
    EXPECT_EQ(failed->response->status_code, 404);
    EXPECT_EQ(sipp.wait(5s), 0);
}

TEST_F(PresenceTest, IncomingSubscribeAnsweredThenNotified) {
    Sipp sipp(SipFixture("subscriber.xml").string(), "127.0.0.1:" + std::to_string(port_),
              {"-s", "alice"});
    Event sub = NextOf(EXOSIP_IN_SUBSCRIPTION_NEW);
    ASSERT_TRUE(sub) << sipp.log();
    EXPECT_GT(sub->nid, 0);
    // Both ids are already set on the first event, before any answer is sent.
    EXPECT_GT(sub->did, 0);
    {
        Locked lock;
        osip_message_t* answer = nullptr;
        // The answer is addressed by transaction id, while the NOTIFY below is addressed by dialog
        // id.
        ASSERT_EQ(eXosip_insubscription_build_answer(sub->tid, 202, &answer), 0);
        ASSERT_EQ(eXosip_insubscription_send_answer(sub->tid, 202, answer), 0);
        osip_message_t* notify = nullptr;
        ASSERT_EQ(
            eXosip_insubscription_build_notify(sub->did, EXOSIP_SUBCRSTATE_ACTIVE, 0, &notify), 0);
        const char pidf[] = "<?xml version=\"1.0\"?><presence/>";
        // strlen leaves out the terminating NUL, so only the XML text is sent.
        osip_message_set_body(notify, pidf, std::strlen(pidf));
        osip_message_set_content_type(notify, "application/pidf+xml");
        ASSERT_EQ(eXosip_insubscription_send_request(sub->did, notify), 0);
    }
    EXPECT_EQ(sipp.wait(5s), 0) << sipp.log();
    std::string seen = sipp.messages();
    // sipp's log must show that the NOTIFY carried the subscription's event and its active state.
    EXPECT_NE(seen.find("Event: presence"), std::string::npos);
    EXPECT_NE(seen.find("Subscription-State: active"), std::string::npos);
}

}  // namespace
}  // namespace sipua::test
