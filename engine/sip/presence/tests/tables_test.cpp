// The presence tables and the outgoing-subscription event handlers, fed events that carry real
// parsed SIP messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tables.h"

namespace {

using presence_detail::Clock;
using presence_detail::tables;

// Parses text into a new osip message owned by the caller; the static local runs parser_init once,
// on first use. A parse failure is reported by the EXPECT, but the message is still returned.
osip_message_t* Message(const std::string& text) {
    static const bool ready = (parser_init(), true);
    (void)ready;
    osip_message_t* msg = nullptr;
    osip_message_init(&msg);
    EXPECT_EQ(osip_message_parse(msg, text.data(), text.size()), 0) << text;
    return msg;
}

// A NOTIFY from bob with an active 600 s subscription state. The Content-Type header is left out
// when content_type is empty, and Content-Length is the body's byte count.
std::string Notify(const std::string& content_type, const std::string& body) {
    std::string text =
        "NOTIFY sip:me@127.0.0.1:5060 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "From: <sip:bob@127.0.0.1:5070>;tag=n1\r\n"
        "To: <sip:me@127.0.0.1>;tag=s1\r\n"
        "Call-ID: c1@127.0.0.1\r\n"
        "CSeq: 2 NOTIFY\r\n"
        "Event: presence\r\n"
        "Subscription-State: active;expires=600\r\n";
    if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

// The SUBSCRIBE the responses answer; it shares Call-ID, From tag and CSeq with them, so request
// and response form one transaction.
const char kSubscribe[] =
    "SUBSCRIBE sip:bob@127.0.0.1:5070 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK2\r\n"
    "From: <sip:me@127.0.0.1>;tag=s1\r\n"
    "To: <sip:bob@127.0.0.1:5070>\r\n"
    "Call-ID: c1@127.0.0.1\r\n"
    "CSeq: 1 SUBSCRIBE\r\n"
    "Event: presence\r\n"
    "Content-Length: 0\r\n\r\n";

// A response to kSubscribe with the given code and reason; its To tag n1 is the notifier tag that
// Notify also uses.
std::string Response(int code, const std::string& reason) {
    return "SIP/2.0 " + std::to_string(code) + " " + reason +
           "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK2\r\n"
           "From: <sip:me@127.0.0.1>;tag=s1\r\n"
           "To: <sip:bob@127.0.0.1:5070>;tag=n1\r\n"
           "Call-ID: c1@127.0.0.1\r\n"
           "CSeq: 1 SUBSCRIBE\r\n"
           "Content-Length: 0\r\n\r\n";
}

// A minimal PIDF body whose basic element holds the given text.
std::string OpenPidf(const std::string& basic) {
    return "<?xml version=\"1.0\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
           "entity=\"sip:bob@h\"><tuple id=\"t\"><status><basic>" +
           basic + "</basic></status></tuple></presence>";
}

// An event that owns its messages.
struct Event : eXosip_event_t {
    // Fills the fields the handlers read. rid starts at -5 so a test can tell whether a handler
    // wrote it; ss_status defaults to active, and textinfo is the text that ends up in the record.
    Event(eXosip_event_type_t t, int s, int d, osip_message_t* req = nullptr,
          osip_message_t* resp = nullptr)
        : eXosip_event_t{} {
        type = t;
        sid = s;
        did = d;
        rid = -5;
        request = req;
        response = resp;
        ss_status = EXOSIP_SUBCRSTATE_ACTIVE;
        std::strcpy(textinfo, "event text");
    }
    // The event owns both messages; copying is deleted so each one is freed only once.
    ~Event() {
        if (request) osip_message_free(request);
        if (response) osip_message_free(response);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
};

class PresenceTables : public testing::Test {
  protected:
    void SetUp() override { presence_reset(); }
    void TearDown() override { presence_reset(); }

    // A subscription as subscribe_presence leaves it once sent.
    static void Sent(int id, int sid) {
        // Marks table index id as in use under eXosip subscription id sid, the key the handlers
        // look records up by; other fields stay as presence_reset left them.
        auto& r = tables().out[id];
        r.in_use = true;
        r.rec.sid = sid;
    }
};

// The handler finds record 7 by sid 42 and writes the index, not the sid, into rid; did, state,
// text and the From URI are copied into the record.
TEST_F(PresenceTables, NotifyStoresStatusAndHandsOnTheSubscriptionId) {
    Sent(7, 42);
    Event ev(EXOSIP_SUBSCRIPTION_NOTIFY, 42, 3,
             Message(Notify("application/pidf+xml", OpenPidf("closed"))));
    ASSERT_EQ(presence_subscription_notify(&ev), 0);
    EXPECT_EQ(ev.rid, 7);
    auto rec = find_subscription_by_sid(7);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->presence_status, PRESENCE_CLOSED);
    EXPECT_EQ(rec->did, 3);
    EXPECT_EQ(rec->state, EXOSIP_SUBSCRIPTION_NOTIFY);
    EXPECT_STREQ(rec->text, "event text");
    EXPECT_NE(std::strstr(rec->remote_uri, "sip:bob@127.0.0.1:5070"), nullptr);
}

// sid 43 matches no record, so the handler returns -1 and leaves rid at -5; record 0 keeps state
// 0, and no other index is in use.
TEST_F(PresenceTables, NotifyOfUnknownSubscriptionIsNotRecorded) {
    Sent(0, 42);
    Event ev(EXOSIP_SUBSCRIPTION_NOTIFY, 43, 3,
             Message(Notify("application/pidf+xml", OpenPidf("open"))));
    EXPECT_EQ(presence_subscription_notify(&ev), -1);
    EXPECT_EQ(ev.rid, -5);
    EXPECT_EQ(find_subscription_by_sid(0)->state, 0);
    for (int id = 1; id < PRESENCE_TABLE_SIZE; ++id) EXPECT_FALSE(find_subscription_by_sid(id));
}

// Subscription state is checked before the body. Pending gives PRESENCE_PENDING and terminated
// gives PRESENCE_NONE whatever the body; an active NOTIFY without a readable type gives
// PRESENCE_NONE; a body that does not parse keeps the status it had (5 here). ss_status is copied
// in every case.
TEST_F(PresenceTables, NotifyStatusBySubscriptionStateAndBody) {
    const struct {
        const char* name;
        int ss_status;
        std::string type;
        std::string body;
        int before;
        int expected;
    } kCases[] = {
        {"pending_whatever_the_body", EXOSIP_SUBCRSTATE_PENDING, "application/pidf+xml",
         OpenPidf("open"), 5, PRESENCE_PENDING},
        {"terminated", EXOSIP_SUBCRSTATE_TERMINATED, "application/pidf+xml", OpenPidf("open"), 5,
         PRESENCE_NONE},
        {"open", EXOSIP_SUBCRSTATE_ACTIVE, "application/pidf+xml", OpenPidf("open"), 0,
         PRESENCE_ONLINE},
        {"no_body", EXOSIP_SUBCRSTATE_ACTIVE, "", "", 5, PRESENCE_NONE},
        {"other_type", EXOSIP_SUBCRSTATE_ACTIVE, "text/plain", "open", 5, PRESENCE_NONE},
        {"malformed_keeps_status", EXOSIP_SUBCRSTATE_ACTIVE, "application/pidf+xml",
         "<presence><tuple>", 5, 5},
        {"xpidf", EXOSIP_SUBCRSTATE_ACTIVE, "application/xpidf+xml",
         "<presence><atom><address><msnsubstatus substatus=\"berightback\"/></address></atom>"
         "</presence>",
         0, PRESENCE_BE_RIGHT_BACK},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table with record 2 on sid 9.
        presence_reset();
        Sent(2, 9);
        tables().out[2].rec.presence_status = c.before;
        Event ev(EXOSIP_SUBSCRIPTION_NOTIFY, 9, 4, Message(Notify(c.type, c.body)));
        ev.ss_status = c.ss_status;
        ASSERT_EQ(presence_subscription_notify(&ev), 0);
        EXPECT_EQ(find_subscription_by_sid(2)->presence_status, c.expected);
        EXPECT_EQ(find_subscription_by_sid(2)->ss_status, c.ss_status);
    }
}

// The first answer resets a leftover status to PRESENCE_NONE and stores the code, reason, remote
// URI, state and did.
TEST_F(PresenceTables, AnswersUpdateTheRecord) {
    Sent(4, 11);
    tables().out[4].rec.presence_status = PRESENCE_AWAY;  // left from before: a fresh record resets

    std::string long_reason(80, 'r');
    Event answered(EXOSIP_SUBSCRIPTION_ANSWERED, 11, 6, Message(kSubscribe),
                   Message(Response(202, long_reason)));
    ASSERT_EQ(presence_subscription_answered(&answered), 0);
    auto rec = *find_subscription_by_sid(4);
    EXPECT_EQ(rec.presence_status, PRESENCE_NONE);
    EXPECT_EQ(rec.status_code, 202);
    // The 80-character reason is cut to 49, as CopyText keeps size - 1 characters and terminates.
    EXPECT_EQ(std::string(rec.reason), long_reason.substr(0, 49));
    EXPECT_NE(std::strstr(rec.remote_uri, "sip:bob@127.0.0.1:5070"), nullptr);
    EXPECT_EQ(rec.state, EXOSIP_SUBSCRIPTION_ANSWERED);
    EXPECT_EQ(rec.did, 6);

    // Once the record has seen events, a further answer keeps the status; proceeding resets it.
    tables().out[4].rec.presence_status = PRESENCE_BUSY;
    // This answer carries no request.
    Event again(EXOSIP_SUBSCRIPTION_ANSWERED, 11, 6, nullptr, Message(Response(200, "OK")));
    ASSERT_EQ(presence_subscription_answered(&again), 0);
    EXPECT_EQ(find_subscription_by_sid(4)->presence_status, PRESENCE_BUSY);
    // A 100 Trying sets the status back to PRESENCE_NONE and records code 100.
    Event proceeding(EXOSIP_SUBSCRIPTION_PROCEEDING, 11, 6, nullptr,
                     Message(Response(100, "Trying")));
    ASSERT_EQ(presence_subscription_proceeding(&proceeding), 0);
    EXPECT_EQ(find_subscription_by_sid(4)->presence_status, PRESENCE_NONE);
    EXPECT_EQ(find_subscription_by_sid(4)->status_code, 100);
}

// 401 and 407 keep the record and every other failure frees it. A later event on sid 6 finds
// nothing and returns -1; this is checked only where the record was freed.
TEST_F(PresenceTables, FailuresFreeTheRecordExceptChallenges) {
    const struct {
        eXosip_event_type_t type;
        int code;
        bool kept;
        int (*handler)(eXosip_event_t*);
    } kCases[] = {
        {EXOSIP_SUBSCRIPTION_REQUESTFAILURE, 401, true, presence_subscription_requestfailure},
        {EXOSIP_SUBSCRIPTION_REQUESTFAILURE, 407, true, presence_subscription_requestfailure},
        {EXOSIP_SUBSCRIPTION_REQUESTFAILURE, 404, false, presence_subscription_requestfailure},
        {EXOSIP_SUBSCRIPTION_REDIRECTED, 302, false, presence_subscription_redirected},
        {EXOSIP_SUBSCRIPTION_SERVERFAILURE, 503, false, presence_subscription_serverfailure},
        {EXOSIP_SUBSCRIPTION_GLOBALFAILURE, 603, false, presence_subscription_globalfailure},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        presence_reset();
        Sent(1, 5);
        Event ev(c.type, 5, 0, Message(kSubscribe), Message(Response(c.code, "X")));
        EXPECT_EQ(c.handler(&ev), 0);
        EXPECT_EQ(find_subscription_by_sid(1).has_value(), c.kept);
        Event stray(c.type, 6, 0, nullptr, Message(Response(c.code, "X")));
        if (!c.kept) {
            EXPECT_EQ(c.handler(&stray), -1);
        }
    }
}

TEST_F(PresenceTables, WatcherRecordsEndWithTheirSubscription) {
    // Fills a watcher record directly: its nid, the new-subscription state and an expiry offset
    // from now.
    auto watch = [](int i, int nid, Clock::duration left) {
        auto& r = tables().in[i];
        r.in_use = true;
        r.rec.nid = nid;
        r.rec.state = EXOSIP_IN_SUBSCRIPTION_NEW;
        r.expires_at = Clock::now() + left;
    };
    watch(0, 21, std::chrono::hours(1));
    watch(1, 22, std::chrono::hours(1));
    watch(2, 23, -std::chrono::seconds(1));  // expired without a refresh
    // Record 2 has expired, so only the two live records are listed.
    ASSERT_EQ(presence_watchers().size(), 2u);

    // A zeroed event that carries only the type and the nid the release is matched on.
    eXosip_event_t released{};
    released.type = EXOSIP_IN_SUBSCRIPTION_RELEASED;
    released.nid = 21;
    EXPECT_EQ(presence_insubscription_released(&released), 0);
    // The record is already freed, so the same release fails.
    EXPECT_EQ(presence_insubscription_released(&released), -1);
    auto left = presence_watchers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].nid, 22);
}

}  // namespace
