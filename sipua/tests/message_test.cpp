// Requests outside a dialog: MESSAGE both ways and OPTIONS answered, against sipp.
#include <cstring>
#include <string>

#include "telvaro/testkit/testkit_sip.h"
#include "ua.h"

namespace sipua::test {
namespace {

using telvaro::testkit::SipFixture;
using telvaro::testkit::Sipp;

class MessageTest : public UaTest {};

// Sends a MESSAGE to a sipp scenario that plays the server. The answered event must carry the same
// transaction id that the send returned. sipp's log must show the default Max-Forwards of 70 and
// the body.
TEST_F(MessageTest, MessageSentIsAnswered) {
    Sipp sipp(SipFixture("message_uas.xml").string());
    std::string to = "sip:bob@127.0.0.1:" + std::to_string(sipp.port());
    // The request is built and sent under the library lock, and the lock is released before
    // waiting for events.
    eXosip_lock();
    osip_message_t* msg = nullptr;
    ASSERT_EQ(eXosip_message_build_request(&msg, "MESSAGE", to.c_str(), "sip:alice@127.0.0.1", ""),
              0);
    osip_message_set_content_type(msg, "text/plain");
    // The 6 is the byte length of "hi bob", so only those bytes become the body.
    osip_message_set_body(msg, "hi bob", 6);
    int tid = eXosip_message_send_request(msg);
    eXosip_unlock();
    // This is checked after unlocking, so a failing assert here cannot return with the lock still
    // held.
    ASSERT_GT(tid, 0);
    Event ok = NextOf(EXOSIP_MESSAGE_ANSWERED);
    ASSERT_TRUE(ok) << sipp.log();
    EXPECT_EQ(ok->tid, tid);
    EXPECT_EQ(ok->response->status_code, 200);
    // wait gives sipp's exit status, and 0 means the scenario ran to its end.
    EXPECT_EQ(sipp.wait(5s), 0);
    std::string seen = sipp.messages();
    EXPECT_NE(seen.find("Max-Forwards: 70"), std::string::npos) << seen;
    EXPECT_NE(seen.find("hi bob"), std::string::npos);
}

// Each call here fails on its input alone: a To that will not parse, an empty From, a null
// message, and 12345, which no transaction holds as an id.
TEST_F(MessageTest, BuildRefusesBadAddresses) {
    osip_message_t* msg = nullptr;
    EXPECT_EQ(eXosip_message_build_request(&msg, "MESSAGE", "not a uri <", "sip:a@b", ""), -1);
    // A build that fails leaves the output pointer at null.
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(eXosip_message_build_request(&msg, "MESSAGE", "sip:a@b", "", ""), -1);
    EXPECT_EQ(eXosip_message_send_request(nullptr), -1);
    EXPECT_EQ(eXosip_message_build_answer(12345, 200, &msg), -1);
    EXPECT_EQ(eXosip_message_send_answer(12345, 200, nullptr), -1);
}

// Here sipp is the client and sends to our port_; "-s alice" names the user in its request-URI.
TEST_F(MessageTest, IncomingMessageIsReportedAndAnswered) {
    Sipp sipp(SipFixture("message_uac.xml").string(), "127.0.0.1:" + std::to_string(port_),
              {"-s", "alice"});
    Event in = NextOf(EXOSIP_MESSAGE_NEW);
    ASSERT_TRUE(in) << sipp.log();
    ASSERT_GT(in->tid, 0);
    EXPECT_STREQ(in->request->sip_method, "MESSAGE");
    osip_body_t* body = nullptr;
    ASSERT_EQ(osip_message_get_body(in->request, 0, &body), 0);
    // Comparing the result of find with 0 requires the body to start with the text, not just
    // contain it.
    EXPECT_EQ(std::string(body->body, body->length).find("Hello from sipp"), 0u);
    eXosip_lock();
    osip_message_t* answer = nullptr;
    ASSERT_EQ(eXosip_message_build_answer(in->tid, 200, &answer), 0);
    EXPECT_EQ(eXosip_message_send_answer(in->tid, 200, answer), 0);
    // One final answer per transaction.
    EXPECT_EQ(eXosip_message_send_answer(in->tid, 500, nullptr), -1);
    eXosip_unlock();
    EXPECT_EQ(sipp.wait(5s), 0) << sipp.log();
}

TEST_F(MessageTest, OptionsAnswered) {
    Sipp sipp(SipFixture("options_uac.xml").string(), "127.0.0.1:" + std::to_string(port_),
              {"-s", "alice"});
    Event in = NextOf(EXOSIP_MESSAGE_NEW);
    ASSERT_TRUE(in) << sipp.log();
    EXPECT_STREQ(in->request->sip_method, "OPTIONS");
    eXosip_lock();
    // Passing a null message leaves the 200 for the library to build, and sipp's log must then
    // show an Allow header in it.
    EXPECT_EQ(eXosip_options_send_answer(in->tid, 200, nullptr), 0);
    eXosip_unlock();
    EXPECT_EQ(sipp.wait(5s), 0) << sipp.log();
    EXPECT_NE(sipp.messages().find("Allow: "), std::string::npos);
}

}  // namespace
}  // namespace sipua::test
