// Calls against sipp (answering and calling scenarios), kamailio (record-routing proxy) and a
// hand-driven UDP peer for what sipp cannot show (forked answers, lost ACKs).
#include <dirent.h>

#include <cstring>

#include <string>

#include "telvaro/testkit/testkit_sip.h"
#include "ua.h"

namespace sipua::test {
namespace {

using telvaro::testkit::Kamailio;
using telvaro::testkit::SipFixture;
using telvaro::testkit::Sipp;

std::string Target(const char* user, int port) {
    return "sip:" + std::string(user) + "@127.0.0.1:" + std::to_string(port);
}

// Sends an INVITE from alice to `to`, through `route` when it is not empty, with kOffer as SDP.
// Returns the call id from the send, or -1 when the INVITE cannot be built.
int PlaceCall(const std::string& to, const std::string& route = "") {
    Locked lock;
    osip_message_t* invite = nullptr;
    if (eXosip_call_build_initial_invite(&invite, to.c_str(), "<sip:alice@127.0.0.1>",
                                         route.c_str(), "test") != 0) {
        return -1;
    }
    // Offering 100rel lets a callee send reliable provisional answers, which the PRACK test relies
    // on.
    osip_message_set_header(invite, "Supported", "100rel");
    SetSdp(invite, kOffer);
    return eXosip_call_send_initial_invite(invite);
}

// ACKs the 2xx reported by an ANSWERED event on its dialog. A failed ASSERT inside this void
// helper returns only from the helper; the calling test goes on.
void Ack(const Event& answered) {
    Locked lock;
    osip_message_t* ack = nullptr;
    ASSERT_EQ(eXosip_call_build_ack(answered->did, &ack), 0);
    ASSERT_EQ(eXosip_call_send_ack(answered->did, ack), 0);
}

// Answers transaction tid with status and attaches SDP only when sdp is given, so 180s and the
// 200s to INFO go without a body.
void Answer(int tid, int status, const char* sdp = nullptr) {
    Locked lock;
    osip_message_t* answer = nullptr;
    ASSERT_EQ(eXosip_call_build_answer(tid, status, &answer), 0);
    if (sdp) SetSdp(answer, sdp);
    ASSERT_EQ(eXosip_call_send_answer(tid, status, answer), 0);
}

// Returns the port of the audio media as an integer, or -1 when no audio media or no port is
// found, so a missing line fails the "> 0" checks.
int AudioPort(sdp_message_t* sdp) {
    sdp_media_t* audio = eXosip_get_audio_media(sdp);
    return audio && audio->m_port ? std::atoi(audio->m_port) : -1;
}

// With no CRLF, find gives npos and the whole string is returned.
std::string StartLine(const std::string& msg) {
    return msg.substr(0, msg.find("\r\n"));
}

class CallTest : public UaTest {};

TEST_F(CallTest, OutgoingCallWithPrackPeerHangsUp) {
    // sipp runs the answering scenario from the fixture; its port is the one the call is sent to.
    Sipp sipp(SipFixture("uas_100rel.xml").string());
    int cid = PlaceCall(Target("bob", sipp.port()));
    ASSERT_GT(cid, 0);
    Event ringing = NextOf(EXOSIP_CALL_RINGING);
    ASSERT_TRUE(ringing) << sipp.log();
    EXPECT_EQ(ringing->cid, cid);
    EXPECT_GT(ringing->did, 0);
    {
        Locked lock;
        osip_message_t* prack = nullptr;
        ASSERT_EQ(eXosip_call_build_prack(ringing->tid, &prack), 0);
        // RAck holds the 180's RSeq, then the INVITE's CSeq number and method: here the first
        // reliable provisional answer to CSeq 1.
        EXPECT_EQ(HeaderValue(prack, "rack"), "1 1 INVITE");
        ASSERT_EQ(eXosip_call_send_prack(ringing->tid, prack), 0);
    }
    Event answered = NextOf(EXOSIP_CALL_ANSWERED);
    ASSERT_TRUE(answered) << sipp.log();
    EXPECT_EQ(answered->cid, cid);
    // The provisional and final answers belong to one dialog.
    EXPECT_EQ(answered->did, ringing->did);
    Ack(answered);
    sdp_message_t* remote = eXosip_get_remote_sdp(answered->did);
    sdp_message_t* local = eXosip_get_local_sdp(answered->did);
    EXPECT_GT(AudioPort(remote), 0);
    // 10500 is the audio port of kOffer, which PlaceCall put into the INVITE.
    EXPECT_EQ(AudioPort(local), 10500);
    ASSERT_NE(eXosip_get_audio_connection(remote), nullptr);
    EXPECT_STREQ(eXosip_get_audio_connection(remote)->c_addr, "127.0.0.1");
    sdp_message_free(remote);
    sdp_message_free(local);

    // The scenario hangs up by itself, and the peer's BYE yields CLOSED and then RELEASED.
    Event closed = NextOf(EXOSIP_CALL_CLOSED);
    ASSERT_TRUE(closed) << sipp.log();
    EXPECT_EQ(closed->cid, cid);
    Event released = NextOf(EXOSIP_CALL_RELEASED);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->cid, cid);
    // A sipp exit status of 0 means its scenario ran through to the end.
    EXPECT_EQ(sipp.wait(5s), 0) << sipp.log();
}

// Through a record-routing proxy: the ACK and the BYE follow the route set.
TEST_F(CallTest, OutgoingCallThroughKamailioFollowsRouteSet) {
    Kamailio kam(FreeUdpPort());
    ASSERT_TRUE(kam.ready()) << kam.log();
    Sipp sipp(SipFixture("uas.xml").string());
    // A loose-routing pre-set route through the proxy; the proxy record-routes, so in-dialog
    // requests must go through it as well.
    std::string route = "<sip:127.0.0.1:" + std::to_string(kam.port()) + ";lr>";
    int cid = PlaceCall(Target("bob", sipp.port()), route);
    Event answered = NextOf(EXOSIP_CALL_ANSWERED);
    ASSERT_TRUE(answered) << sipp.log() << kam.log();
    Ack(answered);
    {
        Locked lock;
        EXPECT_EQ(eXosip_call_terminate(cid, answered->did), 0);
    }
    Event released = NextOf(EXOSIP_CALL_RELEASED);
    ASSERT_TRUE(released);
    EXPECT_EQ(sipp.wait(5s), 0) << sipp.log();
    std::string from = " from 127.0.0.1:" + std::to_string(port_);
    EXPECT_NE(kam.log().find("ACK" + from), std::string::npos) << kam.log();
    EXPECT_NE(kam.log().find("BYE" + from), std::string::npos) << kam.log();
}

// A refused re-INVITE is a failure of the call, while its dialog stays for the BYE that ends it.
TEST_F(CallTest, RefusedReinviteIsACallFailureAndTheDialogStays) {
    Sipp sipp(SipFixture("uas_reinvite_488.xml").string());
    int cid = PlaceCall(Target("bob", sipp.port()));
    Event answered = NextOf(EXOSIP_CALL_ANSWERED);
    ASSERT_TRUE(answered) << sipp.log();
    Ack(answered);
    {
        Locked lock;
        osip_message_t* reinvite = nullptr;
        ASSERT_EQ(eXosip_call_build_request(answered->did, "INVITE", &reinvite), 0);
        SetSdp(reinvite, kOffer);
        ASSERT_EQ(eXosip_call_send_request(answered->did, reinvite), 0);
    }
    // The 488 is reported on the existing call and dialog ids, and the terminate below still finds
    // that dialog.
    Event refused = NextOf(EXOSIP_CALL_REQUESTFAILURE);
    ASSERT_TRUE(refused) << sipp.log();
    EXPECT_EQ(refused->response->status_code, 488);
    EXPECT_EQ(refused->cid, cid);
    EXPECT_EQ(refused->did, answered->did);
    {
        Locked lock;
        EXPECT_EQ(eXosip_call_terminate(cid, answered->did), 0);
    }
    EXPECT_EQ(sipp.wait(5s), 0) << sipp.log();
}

// Hung up before anything came back: the CANCEL waits for the first provisional answer.
TEST_F(CallTest, HangUpBeforeAnswerCancelsOnceRinging) {
    Sipp sipp(SipFixture("uas_cancel.xml").string());
    int cid = PlaceCall(Target("bob", sipp.port()));
    {
        Locked lock;
        // Dialog id 0: no answer has come back yet, so the hang-up is for the call as a whole.
        EXPECT_EQ(eXosip_call_terminate(cid, 0), 0);
    }
    // The CANCEL shows up as the INVITE's 487 final answer.
    Event failed = NextOf(EXOSIP_CALL_REQUESTFAILURE);
    ASSERT_TRUE(failed) << sipp.log();
    EXPECT_EQ(failed->response->status_code, 487);
    EXPECT_EQ(sipp.wait(5s), 0) << sipp.log();
}

TEST_F(CallTest, RejectedCallsReportTheirClass) {
    // Each final status paired with the event its class gives: 4xx request failure, 6xx global
    // failure, 5xx server failure, 3xx redirection.
    const struct {
        int code;
        eXosip_event_type_t type;
    } cases[] = {{486, EXOSIP_CALL_REQUESTFAILURE},
                 {603, EXOSIP_CALL_GLOBALFAILURE},
                 {503, EXOSIP_CALL_SERVERFAILURE},
                 {302, EXOSIP_CALL_REDIRECTED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A new raw peer for each case, so answers from an earlier case cannot reach it.
        RawPeer callee;
        int cid = PlaceCall(Target("bob", callee.port()));
        std::string invite = callee.Receive(2s);
        // The 180 is answered and seen as RINGING before the final status is sent, so the failure
        // comes on a call that has already rung.
        callee.Answer(invite, 180);
        ASSERT_TRUE(NextOf(EXOSIP_CALL_RINGING));
        callee.Answer(invite, c.code);
        // Next rather than NextOf: the failure must be the very next event, with nothing in
        // between.
        Event failed = Next();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->type, c.type);
        EXPECT_EQ(failed->cid, cid);
        EXPECT_EQ(failed->response->status_code, c.code);
        // osip2 acknowledges a failure itself.
        EXPECT_EQ(callee.Receive(2s).substr(0, 3), "ACK");
    }
}

// A redirection is followed by the stack's default action: the new INVITE goes to the Contact.
TEST_F(CallTest, RedirectionIsFollowed) {
    RawPeer first, second;
    int cid = PlaceCall(Target("bob", first.port()));
    std::string invite = first.Receive(2s);
    // The 302's Contact points at the second peer, so the stack's redirected INVITE must arrive
    // there.
    first.Answer(invite, 302,
                 "Contact: <sip:bob@127.0.0.1:" + std::to_string(second.port()) + ">\r\n");
    EXPECT_FALSE(Next(300ms));  // the redirection is consumed by the default action
    std::string again = second.Receive(2s);
    ASSERT_EQ(StartLine(again).substr(0, 6), "INVITE");
    // The redirected INVITE keeps the first one's Call-ID.
    EXPECT_EQ(HeaderOf(again, "Call-ID"), HeaderOf(invite, "Call-ID"));
    // The 200 carries a Contact, so the dialog has a target for later requests.
    second.Answer(again, 200,
                  "Contact: <sip:bob@127.0.0.1:" + std::to_string(second.port()) + ">\r\n");
    Event answered = NextOf(EXOSIP_CALL_ANSWERED);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->cid, cid);
}

TEST_F(CallTest, ChallengedInviteIsRepeatedWithCredentials) {
    Sipp sipp(SipFixture("uas_auth.xml").string());
    // Credentials for user alice in realm telvaro.test, which the fixture uses to answer the
    // scenario's challenge.
    eXosip_add_authentication_info("alice", "alice", "secret", nullptr, "telvaro.test");
    int cid = PlaceCall(Target("bob", sipp.port()));
    Event answered = NextOf(EXOSIP_CALL_ANSWERED);
    ASSERT_TRUE(answered) << sipp.log();
    EXPECT_EQ(answered->cid, cid);
    // Exactly one challenge is answered before the 200.
    EXPECT_EQ(challengesAnswered_, 1);
    Ack(answered);
    {
        Locked lock;
        EXPECT_EQ(eXosip_call_terminate(cid, answered->did), 0);
    }
    EXPECT_EQ(sipp.wait(5s), 0) << sipp.log();
}

// A callee that rejects every credential: three tries, then the challenge reaches the application.
TEST_F(CallTest, ChallengedInviteIsTriedAtMostThreeTimes) {
    RawPeer callee;
    // A wrong password with an empty realm, so every retry is refused again.
    eXosip_add_authentication_info("alice", "alice", "wrong", nullptr, "");
    int cid = PlaceCall(Target("bob", callee.port()));
    int invites = 0;
    Event gaveUp;
    // Messages are read until 500ms pass without one; the first wait is longer because it covers
    // sending the first INVITE.
    for (std::string m = callee.Receive(2s); !m.empty(); m = callee.Receive(500ms)) {
        // Anything other than an INVITE, such as the ACKs to the 401s, is skipped.
        if (StartLine(m).substr(0, 6) != "INVITE") continue;
        ++invites;
        callee.Answer(
            m, 401,
            "WWW-Authenticate: Digest realm=\"x\", nonce=\"n" + std::to_string(invites) + "\"\r\n");
        // Only the last event seen is kept, which is the one that reaches the application after
        // the retries stop.
        if (Event e = Next(300ms)) gaveUp = std::move(e);  // challenges go to the default action
    }
    // Four INVITEs: the first one plus three retries with credentials, matching three answered
    // challenges; the fourth 401 is reported.
    EXPECT_EQ(invites, 4);
    EXPECT_EQ(challengesAnswered_, 3);
    ASSERT_TRUE(gaveUp);
    EXPECT_EQ(gaveUp->type, EXOSIP_CALL_REQUESTFAILURE);
    EXPECT_EQ(gaveUp->response->status_code, 401);
    EXPECT_EQ(gaveUp->cid, cid);
}

TEST_F(CallTest, IncomingCallHoldResumeInfoReferAndPeerBye) {
    // sipp calls our port as the caller scenario, with "alice" as the user it calls.
    Sipp sipp(SipFixture("uac_call.xml").string(), "127.0.0.1:" + std::to_string(port_),
              {"-s", "alice"});
    Event invite = NextOf(EXOSIP_CALL_INVITE);
    ASSERT_TRUE(invite) << sipp.log();
    ASSERT_GT(invite->cid, 0);
    ASSERT_GT(invite->did, 0);
    ASSERT_GT(invite->tid, 0);
    sdp_message_t* offer = eXosip_get_remote_sdp(invite->did);
    EXPECT_GT(AudioPort(offer), 0);
    sdp_message_free(offer);
    Answer(invite->tid, 180);
    // 180 and then 200 on the same transaction; the 200 carries kOffer as our answer.
    Answer(invite->tid, 200, kOffer);
    // The answer is readable at once, before the transport thread has sent it.
    sdp_message_t* mine = eXosip_get_local_sdp(invite->did);
    EXPECT_EQ(AudioPort(mine), 10500);
    sdp_message_free(mine);
    Event ack = NextOf(EXOSIP_CALL_ACK);
    ASSERT_TRUE(ack) << sipp.log();
    EXPECT_EQ(ack->did, invite->did);
    ASSERT_NE(ack->ack, nullptr);

    for (const char* expected : {"0.0.0.0", "127.0.0.1"}) {  // hold, then resume
        Event reinvite = NextOf(EXOSIP_CALL_REINVITE);
        ASSERT_TRUE(reinvite) << sipp.log();
        EXPECT_EQ(reinvite->did, invite->did);
        sdp_message_t* peer = eXosip_get_sdp_info(reinvite->request);
        ASSERT_NE(peer, nullptr);
        // Media index -1 reads the session-level connection address.
        EXPECT_STREQ(sdp_message_c_addr_get(peer, -1, 0), expected);
        sdp_message_free(peer);
        Answer(reinvite->tid, 200, kOffer);
        ASSERT_TRUE(NextOf(EXOSIP_CALL_ACK)) << sipp.log();
    }
    Event info = NextOf(EXOSIP_CALL_MESSAGE_NEW);
    ASSERT_TRUE(info) << sipp.log();
    EXPECT_STREQ(info->request->sip_method, "INFO");
    Answer(info->tid, 200);
    Event refer = NextOf(EXOSIP_CALL_MESSAGE_NEW);
    ASSERT_TRUE(refer) << sipp.log();
    EXPECT_STREQ(refer->request->sip_method, "REFER");
    Answer(refer->tid, 202);
    {
        Locked lock;
        osip_message_t* notify = nullptr;
        // NOTIFY for the REFER in the active state; its sipfrag body "SIP/2.0 100 Trying" is 18
        // bytes long.
        ASSERT_EQ(eXosip_call_build_notify(refer->did, EXOSIP_SUBCRSTATE_ACTIVE, &notify), 0);
        osip_message_set_header(notify, "Event", "refer");  // as applications add it
        osip_message_set_content_type(notify, "message/sipfrag");
        osip_message_set_body(notify, "SIP/2.0 100 Trying", 18);
        ASSERT_EQ(eXosip_call_send_request(refer->did, notify), 0);
    }
    Event closed = NextOf(EXOSIP_CALL_CLOSED);
    ASSERT_TRUE(closed) << sipp.log();
    EXPECT_EQ(closed->cid, invite->cid);
    ASSERT_TRUE(NextOf(EXOSIP_CALL_RELEASED));
    EXPECT_EQ(sipp.wait(5s), 0) << sipp.log();
    // Among the messages sipp saw, the NOTIFY's headers up to the blank line must contain a single
    // Event header, so the one set by hand is not doubled.
    std::string seen = sipp.messages();
    std::string notify = seen.substr(seen.find("NOTIFY sip:"));
    notify = notify.substr(0, notify.find("\r\n\r\n"));
    EXPECT_EQ(CountOf(notify, "Event:"), 1) << notify;
}

TEST_F(CallTest, IncomingCallWeHangUp) {
    Sipp sipp(SipFixture("uac_call_bye.xml").string(), "127.0.0.1:" + std::to_string(port_),
              {"-s", "alice"});
    Event invite = NextOf(EXOSIP_CALL_INVITE);
    ASSERT_TRUE(invite) << sipp.log();
    Answer(invite->tid, 200, kOffer);
    ASSERT_TRUE(NextOf(EXOSIP_CALL_ACK));
    {
        Locked lock;
        EXPECT_EQ(eXosip_call_terminate(invite->cid, invite->did), 0);
    }
    Event released = NextOf(EXOSIP_CALL_RELEASED);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->cid, invite->cid);
    EXPECT_EQ(sipp.wait(5s), 0) << sipp.log();
}

// The caller gives up: cancelled, closed, released, in that order.
TEST_F(CallTest, CallersCancel) {
    Sipp sipp(SipFixture("uac_cancel.xml").string(), "127.0.0.1:" + std::to_string(port_),
              {"-s", "alice"});
    Event invite = NextOf(EXOSIP_CALL_INVITE);
    ASSERT_TRUE(invite) << sipp.log();
    Answer(invite->tid, 180);
    for (auto type : {EXOSIP_CALL_CANCELLED, EXOSIP_CALL_CLOSED, EXOSIP_CALL_RELEASED}) {
        Event e = Next();
        ASSERT_TRUE(e) << sipp.log();
        EXPECT_EQ(e->type, type);
        EXPECT_EQ(e->cid, invite->cid);
    }
    EXPECT_EQ(sipp.wait(5s), 0) << sipp.log();
}

std::string RawInvite(int ourPort, int peerPort, const std::string& callId) {
    std::string body = kOffer;
    return "INVITE sip:alice@127.0.0.1:" + std::to_string(ourPort) + " SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort) + ";rport;branch=z9hG4bK" +
           callId + "\r\nFrom: <sip:raw@127.0.0.1>;tag=raw1\r\nTo: <sip:alice@127.0.0.1>\r\n" +
           "Call-ID: " + callId +
           "\r\nCSeq: 1 INVITE\r\nContact: <sip:raw@127.0.0.1:" + std::to_string(peerPort) +
           ">\r\nMax-Forwards: 70\r\n" +
           "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Our own decline of an incoming call: 603, then closed and released.
TEST_F(CallTest, OurDeclineClosesTheCall) {
    RawPeer caller;
    caller.SendTo(port_, RawInvite(port_, caller.port(), "decline1"));
    Event invite = NextOf(EXOSIP_CALL_INVITE);
    ASSERT_TRUE(invite);
    {
        Locked lock;
        // Terminating an incoming call that has not been answered declines it.
        EXPECT_EQ(eXosip_call_terminate(invite->cid, invite->did), 0);
    }
    // The caller sees 100 Trying first and then the 603.
    EXPECT_EQ(StartLine(caller.Receive(2s)), "SIP/2.0 100 Trying");
    EXPECT_EQ(StartLine(caller.Receive(2s)).substr(0, 11), "SIP/2.0 603");
    // CLOSED and RELEASED must be the next two events, in that order.
    Event closed = Next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->type, EXOSIP_CALL_CLOSED);
    Event released = Next();
    ASSERT_TRUE(released);
    EXPECT_EQ(released->type, EXOSIP_CALL_RELEASED);
}

// As callee our 200 goes out again until the ACK comes; one ACK event.
TEST_F(CallTest, OurAnswerIsRepeatedUntilAcked) {
    RawPeer caller;
    caller.SendTo(port_, RawInvite(port_, caller.port(), "retrans1"));
    Event invite = NextOf(EXOSIP_CALL_INVITE);
    ASSERT_TRUE(invite);
    Answer(invite->tid, 200, kOffer);
    std::string ok;
    int oks = 0;
    // Waits up to 2s for the first 200 and up to 1200ms between retransmissions, stopping at the
    // third 200 or at a silence.
    for (std::string m = caller.Receive(2s); !m.empty(); m = caller.Receive(1200ms)) {
        if (StartLine(m) == "SIP/2.0 200 OK") {
            ok = m;
            if (++oks == 3) break;
        }
    }
    ASSERT_EQ(oks, 3);
    // The hand-built ACK copies To from the 200, so it carries our tag and matches the dialog; its
    // branch differs from the INVITE's, as is usual for an ACK to a 2xx.
    std::string ack = "ACK sip:alice@127.0.0.1:" + std::to_string(port_) +
                      " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(caller.port()) +
                      ";rport;branch=z9hG4bKack1\r\nFrom: <sip:raw@127.0.0.1>;tag=raw1\r\nTo: " +
                      HeaderOf(ok, "To") +
                      "\r\nCall-ID: retrans1\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\n"
                      "Content-Length: 0\r\n\r\n";
    // The ACK is sent twice, yet only one ACK event may appear within 1500ms, and no further 200
    // may follow.
    caller.SendTo(port_, ack);
    caller.SendTo(port_, ack);
    ASSERT_TRUE(NextOf(EXOSIP_CALL_ACK));
    EXPECT_FALSE(NextOf(EXOSIP_CALL_ACK, 1500ms));
    EXPECT_TRUE(caller.Receive(2500ms).empty());  // no more 200s
}

// A forked INVITE answered twice: one call; the second branch is ACKed and ended with BYE.
// A repeated 2xx gets the stored ACK again and no second event.
TEST_F(CallTest, SecondAnswerOfAForkIsAckedAndEnded) {
    RawPeer callee;
    int cid = PlaceCall(Target("bob", callee.port()));
    ASSERT_GT(cid, 0);
    std::string invite = callee.Receive(2s);
    ASSERT_EQ(StartLine(invite).substr(0, 6), "INVITE");
    std::string contact = "Contact: <sip:bob@127.0.0.1:" + std::to_string(callee.port()) + ">\r\n";
    callee.Answer(invite, 200, contact);
    Event answered = NextOf(EXOSIP_CALL_ANSWERED);
    ASSERT_TRUE(answered);
    Ack(answered);
    EXPECT_EQ(StartLine(callee.Receive(2s)).substr(0, 3), "ACK");

    // A retransmitted 2xx is answered with the stored ACK and raises no new event.
    callee.Answer(invite, 200, contact);  // the same 2xx again
    EXPECT_EQ(StartLine(callee.Receive(2s)).substr(0, 3), "ACK");

    // A second 200 built from the INVITE's headers, with To tag branch2, acting as a second forked
    // branch.
    std::string second = "SIP/2.0 200 OK\r\n";
    for (const char* h : {"Via", "From", "Call-ID", "CSeq"}) {
        second += std::string(h) + ": " + HeaderOf(invite, h) + "\r\n";
    }
    second += "To: " + HeaderOf(invite, "To") + ";tag=branch2\r\n" + contact +
              "Content-Length: 0\r\n\r\n";
    // Sent back to the port the INVITE came from.
    callee.SendTo(callee.lastFromPort(), second);
    // The stack ACKs this branch and then sends it a BYE, and both are addressed to the branch2
    // dialog.
    std::string ack2 = callee.Receive(2s);
    std::string bye2 = callee.Receive(2s);
    EXPECT_EQ(StartLine(ack2).substr(0, 3), "ACK");
    EXPECT_NE(HeaderOf(ack2, "To").find("branch2"), std::string::npos);
    EXPECT_EQ(StartLine(bye2).substr(0, 3), "BYE");
    EXPECT_NE(HeaderOf(bye2, "To").find("branch2"), std::string::npos);
    // The second branch raises no ANSWERED event, and no stray INVITE event appears either.
    EXPECT_FALSE(NextOf(EXOSIP_CALL_ANSWERED, 500ms));
    EXPECT_FALSE(NextOf(EXOSIP_CALL_INVITE, 10ms));
}

// Hung up before anything came back, and the callee answers 200 at once: the call is accepted
// and ended (ACK, BYE), never reported as answered.
TEST_F(CallTest, AnswerAfterHangUpIsEndedAtOnce) {
    RawPeer callee;
    // The hang-up comes before the callee has even read the INVITE.
    int cid = PlaceCall(Target("bob", callee.port()));
    {
        Locked lock;
        ASSERT_EQ(eXosip_call_terminate(cid, 0), 0);
    }
    std::string invite = callee.Receive(2s);
    callee.Answer(invite, 200,
                  "Contact: <sip:bob@127.0.0.1:" + std::to_string(callee.port()) + ">\r\n");
    EXPECT_EQ(StartLine(callee.Receive(2s)).substr(0, 3), "ACK");
    std::string bye = callee.Receive(2s);
    ASSERT_EQ(StartLine(bye).substr(0, 3), "BYE");
    // Once the BYE has been answered, the next event is RELEASED, with no ANSWERED before it.
    callee.Answer(bye, 200);
    Event e = Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, EXOSIP_CALL_RELEASED);
    EXPECT_EQ(e->cid, cid);
}

// Counts the entries of /proc/self/fd, giving 0 when it cannot be opened. The count includes ".",
// ".." and the descriptor opendir itself holds, which are the same on every call, so only
// differences between counts mean anything.
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Many calls in a row: every call is released and nothing piles up (the sanitizer build checks
// memory at exit; descriptors are counted here).
TEST_F(CallTest, ManyCallsInARowLeaveNothingBehind) {
    constexpr int kCalls = 200;
    // "-m" limits sipp to kCalls calls, so wait returns once all of them are done.
    Sipp sipp(SipFixture("uas.xml").string(), "", {"-m", std::to_string(kCalls)}, 120);
    // The baseline is taken after sipp has started, so its own descriptors are not counted as a
    // leak.
    int fdsBefore = OpenDescriptors();
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        int cid = PlaceCall(Target("bob", sipp.port()));
        Event answered = NextOf(EXOSIP_CALL_ANSWERED);
        ASSERT_TRUE(answered) << sipp.log();
        ASSERT_EQ(answered->cid, cid);
        Ack(answered);
        {
            Locked lock;
            ASSERT_EQ(eXosip_call_terminate(cid, answered->did), 0);
        }
        Event released = NextOf(EXOSIP_CALL_RELEASED);
        ASSERT_TRUE(released);
        ASSERT_EQ(released->cid, cid);
    }
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.log();
    EXPECT_EQ(OpenDescriptors(), fdsBefore);
}

}  // namespace
}  // namespace sipua::test
