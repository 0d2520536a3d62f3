// Calls against sipp on loopback: offers, routes, hold and resume, DTMF, cancel.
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
using SipCallPeer = Peer;

// A sipp callee that answers each INVITE with 486 and a new To tag, then takes the ACK. The run
// count passed to Sipp decides how many calls it serves.
std::string busy_callee() {
    return scenario(R"(
  <recv request="INVITE"/>)" +
                    answer("486 Busy Here") + R"(
  <recv request="ACK"/>)");
}

// Answers, takes a hold and a resume re-INVITE and a DTMF INFO, then the BYE.
std::string callee_with_hold() {
    // Only the first answer adds a To tag. The re-INVITEs arrive inside the dialog, whose tag is
    // already fixed.
    return scenario(R"(
  <recv request="INVITE"/>)" +
                    answer_with_sdp(true) + R"(
  <recv request="ACK"/>
  <recv request="INVITE"/>)" +
                    answer_with_sdp(false) + R"(
  <recv request="ACK"/>
  <recv request="INVITE"/>)" +
                    answer_with_sdp(false) + R"(
  <recv request="ACK"/>
  <recv request="INFO"/>)" +
                    answer("200 OK", "", false) + R"(
  <recv request="BYE"/>)" +
                    answer("200 OK", "", false));
}

// Rings late, so that the caller has hung up before any answer; expects the CANCEL.
std::string late_ringing_callee() {
    // The INVITE's CSeq number is captured because the hand-written 487 must carry it. After the
    // CANCEL, last_CSeq would be the CANCEL's number. The pause gives the engine time to hang up
    // before the 180 arrives.
    return scenario(R"(
  <recv request="INVITE">
    <action><ereg regexp="[0-9]+" search_in="hdr" header="CSeq:" assign_to="cseqnum"/></action>
  </recv>
  <pause milliseconds="500"/>)" +
                    answer("180 Ringing") + R"(
  <recv request="CANCEL"/>)" +
                    answer("200 OK", "", false) + R"(
  <send><![CDATA[
SIP/2.0 487 Request Terminated
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
CSeq: [$cseqnum] INVITE
Content-Length: 0

]]></send>
  <recv request="ACK"/>)");
}

// A request of the caller below: inside its dialog toward the callee's Contact, or the ACK of a
// failure, which goes where the INVITE went and in its transaction.
std::string in_dialog(bool retransmit, const std::string& cseq, bool failure = false) {
    // The method is the text after the first space, so "2 BYE" gives "BYE".
    const std::string method = cseq.substr(cseq.find(' ') + 1);
    // A failure ACK goes to the INVITE's URI with the INVITE's Via, which keeps it in that
    // transaction. In-dialog requests use [next_url], which sipp builds from the Contact and the
    // routes stored by rrs="true".
    const std::string target = failure ? "sip:alice@[remote_ip]:[remote_port]" : "[next_url]";
    const std::string via =
        failure ? "[last_Via:]"
                : "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]";
    return std::string("\n  <send") + (retransmit ? " retrans=\"500\"" : "") + R"(><![CDATA[
)" + method +
           " " + target + " SIP/2.0\n" + via + R"(
From: <sip:carol@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: )" + cseq +
           R"(
Max-Forwards: 70
Content-Length: 0

]]></send>)";
}

// Calls with an offer and expects `status`; after a 200 it acknowledges and hangs up.
std::string caller(const std::string& payloads, const std::string& status) {
    // The offer lists the given payloads plus 101 with its rtpmap. The 100 is optional, and the
    // expected status also records the route set.
    std::string text = R"(
  <send retrans="500"><![CDATA[
INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:carol@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
To: <sip:alice@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:carol@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=carol 7 7 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP )" +
                       payloads + R"(
a=rtpmap:101 telephone-event/8000
]]></send>
  <recv response="100" optional="true"/>
  <recv response=")" + status +
                       R"(" rrs="true"/>
  )" + in_dialog(false, "1 ACK", status != "200");
    // Only an answered call gets the BYE, with CSeq 2, and a 200 is awaited. A failed call ends at
    // the ACK.
    if (status == "200")
        text += "\n  <pause milliseconds=\"200\"/>" + in_dialog(true, "2 BYE") +
                "\n  <recv response=\"200\"/>";
    return scenario(text);
}

// What the new-call handler does with an INVITE that it accepts for ringing.
call* ring(const eXosip_event_t& je) {
    // Returns null when no line is free, just as a full table would refuse the call.
    int line = first_free_line();
    if (line < 0) return nullptr;
    call& rec = call_table[line];
    rec.cid = je.cid;
    rec.did = je.did;
    rec.tid = je.tid;
    // Unset session, version and hold mark, so answering starts a fresh SDP session. The answer
    // test later expects version = session + 1.
    rec.hold_mark = rec.sdp_session_id = rec.sdp_version = -1;
    call_set_text(rec.remote_rtp_ip, "127.0.0.1");
    rec.line_state = LINE_RINGING;
    rec.last_event = EXOSIP_CALL_INVITE;
    return &rec;
}

// Preferences 1 to 4 offer one codec plus 101. Preference 5 offers 0, 8, 3 and 97 together on the
// m= line.
TEST_F(SipCallPeer, InviteOffersTheChosenCodec) {
    struct Case {
        int pref;
        const char* media;
    } cases[] = {{1, "m=audio 10500 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"},
                 {2, "m=audio 10500 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n"},
                 {3, "m=audio 10500 RTP/AVP 3 101\r\na=rtpmap:3 GSM/8000\r\n"},
                 {4, "m=audio 10500 RTP/AVP 97 101\r\na=rtpmap:97 G726-32/8000\r\n"},
                 {5, "m=audio 10500 RTP/AVP 0 8 3 97 101\r\n"}};
    // One sipp run per case, each answered busy.
    Sipp callee(dir, "callee", busy_callee(), {}, std::size(cases));
    // The registration id is made up. It only has to mark the account as registered, and no
    // REGISTER is sent.
    registered_account("alice", callee.domain(), 900);
    for (const Case& c : cases) {
        codec_preference = c.pref;
        ASSERT_EQ(claim_outgoing_line(2), 0);
        int cid = place_call("bob", "subject", "10500", nullptr, callee.domain().c_str());
        ASSERT_GT(cid, 0);
        EXPECT_EQ(call_table[2].cid, cid);
        // The 486 arrives as a request-failure event for this call id.
        ASSERT_TRUE(stack->wait(event_of(EXOSIP_CALL_REQUESTFAILURE, cid)));
        reset_call_media(&call_table[2]);
    }
    EXPECT_EQ(callee.finish(), 0);
    auto invites = callee.received("INVITE");
    ASSERT_EQ(invites.size(), std::size(cases));
    for (size_t i = 0; i < invites.size(); ++i) {
        const Message& m = invites[i];
        // The preference that was in force for this INVITE is set again, because sdp_initial_offer
        // below builds the expected body from it.
        codec_preference = cases[i].pref;
        const std::string body = m.body();
        EXPECT_NE(body.find(cases[i].media), std::string::npos) << body;
        // The whole body is the offer, neither cut nor padded.
        int session = 0, version = 0;
        char address[64] = "";
        // The session, version and address are read from the o= line. The whole body is then
        // rebuilt from them and compared, which catches any truncation or padding.
        ASSERT_EQ(std::sscanf(body.c_str(), "v=0\r\no=Dravik %d %d IN IP4 %63[0-9.]", &session,
                              &version, address),
                  3);
        EXPECT_EQ(version, session + 1);
        EXPECT_EQ(body, sdp_initial_offer(session, address, "10500"));
        EXPECT_EQ(m.content_type(), "application/sdp");
        EXPECT_EQ(m.header("supported"), "100rel");
        // rfind with position 0 is a prefix test on the request line.
        EXPECT_EQ(m.text.rfind("INVITE sip:bob@" + callee.domain() + " SIP/2.0", 0), 0u);
    }
}

// The two accounts share the user and differ only in domain. The route is stored on the account
// for domain one. The first call goes to two and the second to one.
TEST_F(SipCallPeer, ServiceRouteGoesOnlyIntoItsOwnAccountsCalls) {
    Sipp one(dir, "one", busy_callee());
    Sipp two(dir, "two", busy_callee());
    registered_account("alice", one.domain(), 910);
    registered_account("alice", two.domain(), 911);
    // A single comma-separated value is expected to reach the INVITE as two separate Route
    // entries.
    const std::string route =
        "<sip:orig@" + one.domain() + ";lr>,<sip:term@" + one.domain() + ";lr>";
    sip_account_set_service_route_by_reg_id(910, route);
    int cids[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(claim_outgoing_line(i), 0);
        cids[i] =
            place_call("bob", "subject", "10500", nullptr, (i == 0 ? two : one).domain().c_str());
        ASSERT_GT(cids[i], 0);
        ASSERT_TRUE(stack->wait(event_of(EXOSIP_CALL_REQUESTFAILURE, cids[i])));
    }
    EXPECT_EQ(one.finish(), 0);
    EXPECT_EQ(two.finish(), 0);
    auto via_one = one.received("INVITE");
    auto via_two = two.received("INVITE");
    ASSERT_EQ(via_one.size(), 1u);
    ASSERT_EQ(via_two.size(), 1u);
    EXPECT_EQ(via_one[0].routes(),
              (std::vector<std::string>{"<sip:orig@" + one.domain() + ";lr>",
                                        "<sip:term@" + one.domain() + ";lr>"}));
    EXPECT_TRUE(via_two[0].routes().empty());
}

TEST_F(SipCallPeer, HoldResumeAndDtmfInACall) {
    Sipp callee(dir, "callee", callee_with_hold());
    registered_account("alice", callee.domain(), 901);
    ASSERT_EQ(claim_outgoing_line(0), 0);
    const int cid = place_call("bob", "subject", "10500", nullptr, callee.domain().c_str());
    ASSERT_GT(cid, 0);
    call& rec = call_table[0];

    // Builds and sends the ACK under the test lock, because the stack thread also drives eXosip. A
    // failed ASSERT here only leaves the lambda.
    auto ack = [&](const eXosip_event_t* je) {
        ASSERT_NE(je, nullptr);
        StackLockForTest lock;
        osip_message_t* msg = nullptr;
        ASSERT_EQ(eXosip_call_build_ack(je->did, &msg), 0);
        eXosip_call_send_ack(je->did, msg);
    };
    const eXosip_event_t* answered = stack->wait(event_of(EXOSIP_CALL_ANSWERED, cid));
    ack(answered);
    // What the answered handler records for a call that is up.
    sdp_message_t* offer = eXosip_get_sdp_info(answered->request);
    ASSERT_NE(offer, nullptr);
    const int session = std::atoi(sdp_message_o_sess_id_get(offer));
    sdp_message_free(offer);
    rec.did = answered->did;
    rec.sdp_session_id = session;
    rec.sdp_version = session + 1;
    rec.local_rtp_port = 10500;
    rec.line_state = LINE_ACTIVE;
    rec.last_event = EXOSIP_CALL_ANSWERED;

    ASSERT_GE(hold_call(cid), 0);
    EXPECT_EQ(rec.line_state, LINE_HOLDED);
    EXPECT_EQ(rec.hold_mark, 2);
    ack(stack->wait(event_of(EXOSIP_CALL_ANSWERED, cid)));
    // Resume clears the hold mark and raises the version again, to session + 3. Each re-INVITE
    // adds one.
    ASSERT_GE(resume_call(cid), 0);
    EXPECT_EQ(rec.line_state, LINE_ACTIVE);
    EXPECT_EQ(rec.hold_mark, -1);
    EXPECT_EQ(rec.sdp_version, session + 3);
    ack(stack->wait(event_of(EXOSIP_CALL_ANSWERED, cid)));
    // 'x' is dropped, so exactly one INFO reaches the callee and exactly one answer event is
    // awaited.
    send_dtmf_info(rec.did, '#');
    send_dtmf_info(rec.did, 'x');  // not a key: nothing is sent
    ASSERT_TRUE(stack->wait(event_of(EXOSIP_CALL_MESSAGE_ANSWERED, cid)));
    // After an answer, hangup sends the BYE and frees the record, leaving last_event 0.
    EXPECT_EQ(hangup_call(cid), 0);
    EXPECT_EQ(rec.last_event, 0);
    EXPECT_EQ(callee.finish(), 0);

    auto invites = callee.received("INVITE");
    ASSERT_EQ(invites.size(), 3u);
    const std::string v = " IN IP4 ";
    const std::string hold = invites[1].body();
    EXPECT_NE(
        hold.find("o=Dravik " + std::to_string(session) + " " + std::to_string(session + 2) + v),
        std::string::npos);
    EXPECT_NE(hold.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos);
    EXPECT_TRUE(hold.ends_with("a=sendonly\r\n")) << hold;
    const std::string resume = invites[2].body();
    EXPECT_NE(
        resume.find("o=Dravik " + std::to_string(session) + " " + std::to_string(session + 3) + v),
        std::string::npos);
    EXPECT_EQ(resume.find("0.0.0.0"), std::string::npos);
    EXPECT_EQ(resume.find("sendonly"), std::string::npos);
    // Searching for "v=0" from index 1 proves that the resume body holds a single SDP.
    EXPECT_EQ(resume.find("v=0", 1), std::string::npos);  // one body
    EXPECT_EQ(invites[2].content_type(), "application/sdp");
    EXPECT_EQ(invites[2].header("supported"), "100rel");
    auto infos = callee.received("INFO");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].content_type(), "application/dtmf-relay");
    EXPECT_EQ(infos[0].body(), "Signal=#\r\nDuration=250\r\n");
    EXPECT_EQ(callee.received("BYE").size(), 1u);
}

// Preference 2 against an offer of "0 8 101" is expected to answer with PCMA plus the
// telephone-event lines. Preference 1 against an offer of only 18 and 101 is expected to end in
// 488.
TEST_F(SipCallPeer, AnsweringAnIncomingCall) {
    struct Case {
        int pref;
        const char* offer;
        const char* status;
        const char* media;  // of the answer
    } cases[] = {
        {2, "0 8 101", "200", "m=audio 10500 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n"},
        {1, "18 101", "488", nullptr},
    };
    for (const Case& c : cases) {
        codec_preference = c.pref;
        calltable_reset();
        // Here sipp is the caller and sends one call to the stack's own port.
        Sipp carol(dir, "carol", caller(c.offer, c.status), {}, 1,
                   "127.0.0.1:" + std::to_string(stack_port));
        const eXosip_event_t* invite =
            stack->wait([](const eXosip_event_t& je) { return je.type == EXOSIP_CALL_INVITE; });
        ASSERT_NE(invite, nullptr) << carol.log();
        call* rec = ring(*invite);
        ASSERT_NE(rec, nullptr);
        // answer_call(-1) returns 0 in both cases, including the one that ends in 488.
        EXPECT_EQ(answer_call(-1), 0);
        EXPECT_EQ(carol.finish(), 0) << c.offer << carol.log();
        if (c.media == nullptr) continue;
        // An empty method keeps every received message. The body is taken from the 200 that
        // carries one.
        auto ok = carol.received("");
        std::string body;
        for (const Message& m : ok)
            if (m.sip && m.sip->status_code == 200 && !m.body().empty()) body = m.body();
        EXPECT_NE(body.find(std::string(c.media) +
                            "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-11\r\n"
                            "a=sendrecv\r\n"),
                  std::string::npos)
            << body;
        // The answer opens a session whose version is one above its id, and that id appears in the
        // o= line.
        EXPECT_EQ(rec->sdp_version, rec->sdp_session_id + 1);
        EXPECT_NE(body.find("o=Dravik " + std::to_string(rec->sdp_session_id) + " "),
                  std::string::npos);
    }
    EXPECT_EQ(answer_call(4), -1);  // no call on that line
}

// The callee rings only after 500 ms, so hanging up hits a call with no final answer. A CANCEL
// must go out, and the record is freed at once.
TEST_F(SipCallPeer, HangingUpBeforeAnyAnswerCancelsTheCall) {
    Sipp callee(dir, "callee", late_ringing_callee());
    registered_account("alice", callee.domain(), 902);
    ASSERT_EQ(claim_outgoing_line(3), 0);
    const int cid = place_call("bob", "subject", "10500", nullptr, callee.domain().c_str());
    ASSERT_GT(cid, 0);
    EXPECT_EQ(hangup_call(cid), 0);
    EXPECT_EQ(call_table[3].last_event, 0);
    EXPECT_EQ(callee.finish(), 0);
    EXPECT_EQ(callee.received("CANCEL").size(), 1u);
}

TEST_F(SipCallPeer, NothingIsDialledWithoutALineOrARegisteredAccount) {
    Sipp callee(dir, "callee", busy_callee());
    // No account is registered yet, so nothing is dialled.
    EXPECT_EQ(place_call("bob", "", "10500", nullptr, callee.domain().c_str()), -1);
    registered_account("alice", callee.domain(), 903);
    EXPECT_EQ(place_call("bob", "", "10500", nullptr, callee.domain().c_str()), -1);  // no line
    ASSERT_EQ(claim_outgoing_line(0), 0);
    const std::string long_user(100, 'b');  // the To value would not fit
    // "sip:" followed by 100 characters is longer than the 99 allowed for To and From values.
    EXPECT_EQ(place_call(long_user.c_str(), "", "10500", nullptr, callee.domain().c_str()), -1);
    // A line break in the user or in the subject would start a new header, so both calls are
    // refused.
    EXPECT_EQ(place_call("bob\r\nX-Evil: 1", "", "10500", nullptr, callee.domain().c_str()), -1);
    EXPECT_EQ(place_call("bob", "hi\r\nX-Evil: 1", "10500", nullptr, callee.domain().c_str()), -1);
    // A line claimed for a call that never went out is released by hanging up.
    EXPECT_EQ(hangup_call(call_table[0].cid), 0);
    EXPECT_EQ(call_table[0].last_event, 0);
    // The sleep leaves time for any stray request to arrive before the test checks that the callee
    // saw nothing.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(callee.received().empty());
}

}  // namespace
