// Calls with baresip, a real phone, both ways.
#include <cstring>
#include <string>

#include "telvaro/testkit/testkit_sip.h"
#include "ua.h"

namespace sipua::test {
namespace {

using telvaro::testkit::Baresip;

// BaresipTest adds nothing to UaTest; it only groups these cases under their own name.
class BaresipTest : public UaTest {};

TEST_F(BaresipTest, BaresipCallsUsWeAnswerAndHangUp) {
    // The phone gets a dial command aimed at our port_, so it places the call itself once it is
    // up; "carol" is the phone's own user.
    Baresip phone(FreeUdpPort(), "carol", {"/dial sip:bob@127.0.0.1:" + std::to_string(port_)});
    ASSERT_TRUE(phone.ready()) << phone.log();
    // The 10s wait covers the phone's start-up as well as its first INVITE; later waits use
    // NextOf's default timeout.
    Event invite = NextOf(EXOSIP_CALL_INVITE, 10s);
    ASSERT_TRUE(invite) << phone.log();
    // The offer read from the dialog is a separate SDP object, so it is freed here once its audio
    // line has been checked.
    sdp_message_t* offer = eXosip_get_remote_sdp(invite->did);
    ASSERT_NE(offer, nullptr);
    EXPECT_NE(eXosip_get_audio_media(offer), nullptr);
    sdp_message_free(offer);
    {
        // The answer is built, given our SDP and sent within one Locked scope, like every other
        // direct stack call in these tests.
        Locked lock;
        osip_message_t* answer = nullptr;
        ASSERT_EQ(eXosip_call_build_answer(invite->tid, 200, &answer), 0);
        SetSdp(answer);
        ASSERT_EQ(eXosip_call_send_answer(invite->tid, 200, answer), 0);
    }
    // Waiting for the phone's ACK makes the hang-up below a BYE on a confirmed dialog.
    ASSERT_TRUE(NextOf(EXOSIP_CALL_ACK)) << phone.log();
    {
        Locked lock;
        ASSERT_EQ(eXosip_call_terminate(invite->cid, invite->did), 0);
    }
    Event released = NextOf(EXOSIP_CALL_RELEASED);
    ASSERT_TRUE(released) << phone.log();
    EXPECT_EQ(released->cid, invite->cid);
    // The phone's 200 to our own BYE must not surface as a CLOSED event; no event, or any other
    // type, within 200ms passes.
    Event bye200 = Next(200ms);  // nothing else for this call
    EXPECT_FALSE(bye200 && bye200->type == EXOSIP_CALL_CLOSED);
}

TEST_F(BaresipTest, WeCallBaresipItAnswers) {
    // Without a dial command the phone only waits to be called.
    Baresip phone(FreeUdpPort(), "carol");
    ASSERT_TRUE(phone.ready()) << phone.log();
    std::string to = "sip:carol@127.0.0.1:" + std::to_string(phone.port());
    int cid;
    {
        Locked lock;
        osip_message_t* invite = nullptr;
        ASSERT_EQ(
            eXosip_call_build_initial_invite(&invite, to.c_str(), "sip:alice@127.0.0.1", "", ""),
            0);
        SetSdp(invite);
        // The call id is checked after the scope; it is positive when the INVITE went out.
        cid = eXosip_call_send_initial_invite(invite);
    }
    ASSERT_GT(cid, 0);
    Event answered = NextOf(EXOSIP_CALL_ANSWERED, 10s);
    ASSERT_TRUE(answered) << phone.log();
    sdp_message_t* remote = eXosip_get_remote_sdp(answered->did);
    ASSERT_NE(remote, nullptr);
    ASSERT_NE(eXosip_get_audio_connection(remote), nullptr);
    // The connection line is checked for null before its address is read, so a missing one fails
    // cleanly instead of crashing.
    EXPECT_STREQ(eXosip_get_audio_connection(remote)->c_addr, "127.0.0.1");
    sdp_message_free(remote);
    {
        Locked lock;
        osip_message_t* ack = nullptr;
        // The test sends the ACK for the phone's 200 itself.
        ASSERT_EQ(eXosip_call_build_ack(answered->did, &ack), 0);
        ASSERT_EQ(eXosip_call_send_ack(answered->did, ack), 0);
        // Hold: a re-INVITE with sendonly is accepted by the phone.
        osip_message_t* reinvite = nullptr;
        ASSERT_EQ(eXosip_call_build_request(answered->did, "INVITE", &reinvite), 0);
        // The hold offer is kOffer with sendonly appended, so body and content type are set by
        // hand instead of through SetSdp.
        std::string hold = std::string(kOffer) + "a=sendonly\r\n";
        osip_message_set_body(reinvite, hold.c_str(), hold.size());
        osip_message_set_content_type(reinvite, "application/sdp");
        ASSERT_EQ(eXosip_call_send_request(answered->did, reinvite), 0);
    }
    // The phone's answer to the re-INVITE arrives as another ANSWERED event, on the same dialog as
    // the first.
    Event held = NextOf(EXOSIP_CALL_ANSWERED);
    ASSERT_TRUE(held) << phone.log();
    EXPECT_EQ(held->did, answered->did);
    {
        Locked lock;
        osip_message_t* ack = nullptr;
        ASSERT_EQ(eXosip_call_build_ack(held->did, &ack), 0);
        // held->request is the re-INVITE, so the ACK must carry its CSeq number and not the first
        // INVITE's.
        EXPECT_EQ(CSeqOf(ack), CSeqOf(held->request));
        ASSERT_EQ(eXosip_call_send_ack(held->did, ack), 0);
        ASSERT_EQ(eXosip_call_terminate(cid, answered->did), 0);
    }
    Event released = NextOf(EXOSIP_CALL_RELEASED);
    ASSERT_TRUE(released) << phone.log();
    EXPECT_EQ(released->cid, cid);
}

}  // namespace
}  // namespace sipua::test
