// The request builders against sipp on loopback.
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

// ---- scenarios -------------------------------------------------------------------------------

// An answer to the request just received, with the headers that every answer copies.
std::string answer(const std::string& status, const std::string& extra = "", bool new_tag = true) {
    // Builds a sipp <send> that copies the Via, From, To, Call-ID and CSeq of the last request
    // received. With new_tag it also adds a To tag made from [pid] and [call_number], so each call
    // gets its own dialog. Answers inside a dialog pass false, because their To already has a tag.
    // extra is placed just before Content-Length, so each header in it has to end with a newline.
    return R"(
  <send><![CDATA[
SIP/2.0 )" +
           status + R"(
[last_Via:]
[last_From:]
[last_To:])" +
           (new_tag ? ";tag=[pid]SIPpTag01[call_number]" : "") +
           R"(
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=[transport]>
)" + extra +
           R"(Content-Length: 0

]]></send>)";
}

// sipp fills [len] with the body length and [media_port] with its own media port. The answer
// accepts PCMU (payload 0) and telephone-event (payload 101).
std::string answer_with_sdp(bool new_tag) {
    return R"(
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:])" +
           std::string(new_tag ? ";tag=[pid]SIPpTag01[call_number]" : "") +
           R"(
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=[transport]>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=peer 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0 101
a=rtpmap:0 PCMU/8000
a=rtpmap:101 telephone-event/8000
]]></send>)";
}

// body has to be a sequence of sipp scenario elements; it is placed inside the <scenario> element
// after the XML header.
std::string scenario(const std::string& body) {
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="peer">)" +
           body + "\n</scenario>\n";
}

// A registrar that challenges each account once, then a callee that is busy.
std::string registrar_and_busy_callee() {
    // The optional first recv lets each sipp call serve either a registration or a call. A
    // REGISTER jumps to "register" and follows the challenge flow: 401, verifyauth, then 200 or
    // 403. An INVITE instead gets 486 and an ACK, then jumps to "end". The test uses two calls per
    // run, one of each kind.
    return scenario(R"(
  <recv request="REGISTER" optional="true" next="register"/>
  <recv request="INVITE"/>)" +
                    answer("486 Busy Here") + R"(
  <recv request="ACK" next="end"/>
  <label id="register"/>)" +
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
    return scenario(R"(
  <label id="top"/>
  <recv request="REGISTER"/>)" +
                    answer("200 OK", "Expires: 1800\n") + R"(
  <nop hide="true" next="top"/>)");
}

// Each call is refused with 486 under a new To tag, and the ACK for the failure ends that call.
std::string busy_callee() {
    return scenario(R"(
  <recv request="INVITE"/>)" +
                    answer("486 Busy Here") + R"(
  <recv request="ACK"/>)");
}

// Answers, takes a hold and a resume re-INVITE and a DTMF INFO, then the BYE.
std::string callee_with_hold() {
    // Steps are strictly ordered: the initial INVITE, then the hold and resume re-INVITEs, each
    // answered with SDP and ACKed; then one INFO; then the BYE. Only the first answer adds a To
    // tag, because the later requests are already inside the dialog.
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
    // The INVITE's CSeq number is saved in cseqnum because, once the CANCEL arrives, [last_CSeq:]
    // would be the CANCEL's. The 487 rebuilds the INVITE's CSeq from it. The 500 ms pause lets the
    // caller hang up before anything comes back, so the caller has to send a CANCEL.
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

std::string message_sink() {
    return scenario(R"(
  <recv request="MESSAGE"/>)" +
                    answer("200 OK"));
}

// ---- helpers ---------------------------------------------------------------------------------

sip_account account(const std::string& user, const std::string& password,
                    const std::string& server) {
    sip_account a;
    a.identity = "sip:" + user + "@" + server;
    a.registrar = "sip:" + server;
    a.domain = server;
    a.auth_user = a.user = user;
    a.password = a.user_password = password;
    return a;
}

// An account that counts as registered without a REGISTER having been sent.
int registered_account(const std::string& user, const std::string& server, int fake_rid) {
    // The fake rid is attached first, and then the state is set by that rid. Tests use distinct
    // values (900 to 904).
    int id = sip_account_add(account(user, "pw", server));
    sip_account_set_reg_id(id, fake_rid, SIP_ACCOUNT_BY_ID);
    sip_account_set_state_by_reg_id(fake_rid, 1);
    return id;
}

// Matches an event by type and call id, so events from other calls are passed over.
auto event_of(eXosip_event_type_t type, int cid) {
    return [type, cid](const eXosip_event_t& je) { return je.type == type && je.cid == cid; };
}

// Accepts both the success and the failure for the rid, so a wait ends on either outcome.
auto registration_event(int rid) {
    return [rid](const eXosip_event_t& je) {
        return je.rid == rid &&
               (je.type == EXOSIP_REGISTRATION_SUCCESS || je.type == EXOSIP_REGISTRATION_FAILURE);
    };
}

class Peer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test needs a sipp binary, so the test is skipped rather than failed when none is
        // installed.
        if (!tk::HaveProgram("sipp")) GTEST_SKIP() << "sipp is not installed";
        line_index_of_cid(0);
        // The call table, account list, codec preference and RTP port text are global. Resetting
        // them here keeps one test's lines, identities or codec from leaking into the next, which
        // the hard-coded lines, positions and "10500" ports below rely on.
        calltable_reset();
        sip_account_remove(-1, 0);
        codec_preference = 1;
        local_rtp_port_text = "10500";
        stack = std::make_unique<Stack>();
        ASSERT_TRUE(stack->ok());
    }
    void TearDown() override {
        // The stack is destroyed before the identity list is emptied.
        stack.reset();
        sip_account_remove(-1, 0);
    }
    tk::TempDir dir{"engine-sip"};
    std::unique_ptr<Stack> stack;
};

// ---- tests -----------------------------------------------------------------------------------

TEST_F(Peer, RegisterWithDigestAndServiceRouteKeptPerAccount) {
    // The same user name at two providers, each with its own password and realm.
    const std::string routes =
        "Service-Route: <sip:orig@127.0.0.1:{PORT};lr>\n"
        "Service-Route: <sip:term@127.0.0.1:{PORT};lr>\n";
    // Two calls: one for the registration and one for the INVITE placed later through this
    // provider.
    Sipp one(dir, "one", registrar_and_busy_callee(),
             {{"REALM", "one.test"},
              {"NONCE", "4fa2b9c1d0e3"},
              {"USER", "alice"},
              {"PASSWORD", "secret-one"},
              {"ROUTES", routes}},
             2);
    Sipp two(dir, "two", registrar_and_busy_callee(),
             {{"REALM", "two.test"},
              {"NONCE", "77aa00bb11cc"},
              {"USER", "alice"},
              {"PASSWORD", "secret-two"},
              {"ROUTES", ""}},
             2);
    int a = sip_account_add(account("alice", "secret-one", one.domain()));
    int b = sip_account_add(account("alice", "secret-two", two.domain()));
    int rid_a = register_account(a, SIP_ACCOUNT_BY_ID);
    // Position 1 is b, because the list was emptied in SetUp and a was added first.
    int rid_b = register_account(1, SIP_ACCOUNT_BY_POSITION);
    ASSERT_GE(rid_a, 0);
    ASSERT_GE(rid_b, 0);
    const eXosip_event_t* ev_a = stack->wait(registration_event(rid_a));
    const eXosip_event_t* ev_b = stack->wait(registration_event(rid_b));
    ASSERT_TRUE(ev_a && ev_b);
    EXPECT_EQ(ev_a->type, EXOSIP_REGISTRATION_SUCCESS);
    EXPECT_EQ(ev_b->type, EXOSIP_REGISTRATION_SUCCESS);
    EXPECT_EQ(sip_account_count_registered(), 2);
    auto acct_a = sip_account_find(a, SIP_ACCOUNT_BY_ID);
    EXPECT_EQ(acct_a->realm, "one.test");
    EXPECT_EQ(acct_a->service_route, "<sip:orig@127.0.0.1:" + std::to_string(one.port()) +
                                         ";lr>,<sip:term@127.0.0.1:" + std::to_string(one.port()) +
                                         ";lr>");
    EXPECT_EQ(sip_account_find(b, SIP_ACCOUNT_BY_ID)->service_route, "");
    {
        StackLockForTest lock;
        eXosip_reg_t* reg = nullptr;
        ASSERT_EQ(eXosip_reg_find_id(&reg, rid_a), 0);
        EXPECT_EQ(reg->r_reg_period, 660);  // the contact's grant of 600 s wins over Expires
    }

    // A call through each provider carries only that provider's routes.
    ASSERT_EQ(claim_outgoing_line(0), 0);
    int cid_b = place_call("bob", "subject", "10500", nullptr, two.domain().c_str());
    ASSERT_GT(cid_b, 0);
    // The 486 from the callee arrives as a request failure for this call id.
    ASSERT_TRUE(stack->wait(event_of(EXOSIP_CALL_REQUESTFAILURE, cid_b)));
    ASSERT_EQ(claim_outgoing_line(1), 0);
    int cid_a = place_call("bob", "subject", "10500", nullptr, one.domain().c_str());
    ASSERT_GT(cid_a, 0);
    ASSERT_TRUE(stack->wait(event_of(EXOSIP_CALL_REQUESTFAILURE, cid_a)));
    EXPECT_EQ(call_table[0].cid, cid_b);
    EXPECT_EQ(call_table[1].cid, cid_a);

    EXPECT_EQ(one.finish(), 0);
    EXPECT_EQ(two.finish(), 0);
    auto regs = one.received("REGISTER");
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].header("supported"), "path");
    EXPECT_EQ(regs[0].header("expires"), "1800");
    EXPECT_NE(regs[1].text.find("realm=\"one.test\""), std::string::npos);
    auto regs_two = two.received("REGISTER");
    ASSERT_EQ(regs_two.size(), 2u);
    EXPECT_EQ(regs_two[1].text.find("one.test"), std::string::npos);
    auto invite_one = one.received("INVITE");
    auto invite_two = two.received("INVITE");
    ASSERT_EQ(invite_one.size(), 1u);
    ASSERT_EQ(invite_two.size(), 1u);
    // The INVITE through provider one carries both of its Service-Route values as Route headers,
    // in order; the INVITE through provider two carries none.
    EXPECT_EQ(
        invite_one[0].routes(),
        (std::vector<std::string>{"<sip:orig@127.0.0.1:" + std::to_string(one.port()) + ";lr>",
                                  "<sip:term@127.0.0.1:" + std::to_string(one.port()) + ";lr>"}));
    EXPECT_TRUE(invite_two[0].routes().empty());
}

TEST_F(Peer, InviteOffersTheChosenCodec) {
    // Preferences 1 to 4 each offer a single codec (PCMU 0, PCMA 8, GSM 3, G726-32 97) plus
    // telephone-event 101. Preference 5 offers all four, and no single rtpmap line is checked for
    // it.
    struct Case {
        int pref;
        const char* media;
    } cases[] = {{1, "m=audio 10500 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"},
                 {2, "m=audio 10500 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n"},
                 {3, "m=audio 10500 RTP/AVP 3 101\r\na=rtpmap:3 GSM/8000\r\n"},
                 {4, "m=audio 10500 RTP/AVP 97 101\r\na=rtpmap:97 G726-32/8000\r\n"},
                 {5, "m=audio 10500 RTP/AVP 0 8 3 97 101\r\n"}};
    // One sipp call per case, since each call takes a single INVITE and refuses it.
    Sipp callee(dir, "callee", busy_callee(), {}, std::size(cases));
    registered_account("alice", callee.domain(), 900);
    for (const Case& c : cases) {
        codec_preference = c.pref;
        ASSERT_EQ(claim_outgoing_line(2), 0);
        int cid = place_call("bob", "subject", "10500", nullptr, callee.domain().c_str());
        ASSERT_GT(cid, 0);
        EXPECT_EQ(call_table[2].cid, cid);
        ASSERT_TRUE(stack->wait(event_of(EXOSIP_CALL_REQUESTFAILURE, cid)));
        reset_call_media(&call_table[2]);
    }
    EXPECT_EQ(callee.finish(), 0);
    auto invites = callee.received("INVITE");
    ASSERT_EQ(invites.size(), std::size(cases));
    for (size_t i = 0; i < invites.size(); ++i) {
        const Message& m = invites[i];
        // sdp_initial_offer takes no codec argument, so the global preference is set back to this
        // case's value before the expected body is rebuilt from it.
        codec_preference = cases[i].pref;
        const std::string body = m.body();
        EXPECT_NE(body.find(cases[i].media), std::string::npos) << body;
        // The whole body is the offer, neither cut nor padded.
        int session = 0, version = 0;
        char address[64] = "";
        // Reads the session id, version and IPv4 address from the o= line; all three have to
        // parse.
        ASSERT_EQ(std::sscanf(body.c_str(), "v=0\r\no=Dravik %d %d IN IP4 %63[0-9.]", &session,
                              &version, address),
                  3);
        EXPECT_EQ(version, session + 1);
        // Building the offer again from the parsed session and address has to give the received
        // body byte for byte.
        EXPECT_EQ(body, sdp_initial_offer(session, address, "10500"));
        EXPECT_EQ(m.content_type(), "application/sdp");
        EXPECT_EQ(m.header("supported"), "100rel");
        EXPECT_EQ(m.text.rfind("INVITE sip:bob@" + callee.domain() + " SIP/2.0", 0), 0u);
    }
}

TEST_F(Peer, HoldResumeAndDtmfInACall) {
    Sipp callee(dir, "callee", callee_with_hold());
    registered_account("alice", callee.domain(), 901);
    ASSERT_EQ(claim_outgoing_line(0), 0);
    const int cid = place_call("bob", "subject", "10500", nullptr, callee.domain().c_str());
    ASSERT_GT(cid, 0);
    call& rec = call_table[0];

    // Acknowledges a 200 for the event's dialog, building and sending the ACK under the stack
    // lock. It asserts first that the wait did not time out.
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
    // The initial offer uses version session + 1, so the next re-INVITE can raise it.
    rec.sdp_version = session + 1;
    rec.local_rtp_port = 10500;
    rec.line_state = LINE_ACTIVE;
    rec.last_event = EXOSIP_CALL_ANSWERED;

    // The hold re-INVITE raises the version to session + 2, and the resume raises it to session +
    // 3.
    ASSERT_GE(hold_call(cid), 0);
    EXPECT_EQ(rec.line_state, LINE_HOLDED);
    EXPECT_EQ(rec.hold_mark, 2);
    ack(stack->wait(event_of(EXOSIP_CALL_ANSWERED, cid)));
    ASSERT_GE(resume_call(cid), 0);
    EXPECT_EQ(rec.line_state, LINE_ACTIVE);
    EXPECT_EQ(rec.hold_mark, -1);
    EXPECT_EQ(rec.sdp_version, session + 3);
    ack(stack->wait(event_of(EXOSIP_CALL_ANSWERED, cid)));
    send_dtmf_info(rec.did, '#');
    // 'x' is not a DTMF key, so only the '#' INFO reaches sipp, matching the single INFO that the
    // scenario expects.
    send_dtmf_info(rec.did, 'x');  // not a key: nothing is sent
    // The callee's 200 to the INFO arrives as a message-answered event for this call.
    ASSERT_TRUE(stack->wait(event_of(EXOSIP_CALL_MESSAGE_ANSWERED, cid)));
    // Hanging up an established call sends the BYE, and clears last_event on the line.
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
    // Searching from offset 1 finds any second "v=0", which would mean two bodies were sent.
    EXPECT_EQ(resume.find("v=0", 1), std::string::npos);  // one body
    EXPECT_EQ(invites[2].content_type(), "application/sdp");
    EXPECT_EQ(invites[2].header("supported"), "100rel");
    auto infos = callee.received("INFO");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].content_type(), "application/dtmf-relay");
    // The INFO body names the key and a duration of 250.
    EXPECT_EQ(infos[0].body(), "Signal=#\r\nDuration=250\r\n");
    EXPECT_EQ(callee.received("BYE").size(), 1u);
}

TEST_F(Peer, HangingUpBeforeAnyAnswerCancelsTheCall) {
    Sipp callee(dir, "callee", late_ringing_callee());
    registered_account("alice", callee.domain(), 902);
    ASSERT_EQ(claim_outgoing_line(3), 0);
    const int cid = place_call("bob", "subject", "10500", nullptr, callee.domain().c_str());
    ASSERT_GT(cid, 0);
    // Hanging up right after place_call, before the 180 that comes after the callee's pause, has
    // to produce a CANCEL rather than a BYE.
    EXPECT_EQ(hangup_call(cid), 0);
    EXPECT_EQ(call_table[3].last_event, 0);
    EXPECT_EQ(callee.finish(), 0);
    EXPECT_EQ(callee.received("CANCEL").size(), 1u);
}

TEST_F(Peer, NothingIsDialledWithoutALineOrARegisteredAccount) {
    Sipp callee(dir, "callee", busy_callee());
    // There is no registered account yet, so the call is refused.
    EXPECT_EQ(place_call("bob", "", "10500", nullptr, callee.domain().c_str()), -1);
    registered_account("alice", callee.domain(), 903);
    EXPECT_EQ(place_call("bob", "", "10500", nullptr, callee.domain().c_str()), -1);  // no line
    ASSERT_EQ(claim_outgoing_line(0), 0);
    const std::string long_user(100, 'b');  // the To value would not fit
    // With 100 characters the To value would not fit, so the call is refused after the line was
    // claimed.
    EXPECT_EQ(place_call(long_user.c_str(), "", "10500", nullptr, callee.domain().c_str()), -1);
    // A line claimed for a call that never went out is released by hanging up.
    EXPECT_EQ(hangup_call(call_table[0].cid), 0);
    EXPECT_EQ(call_table[0].last_event, 0);
    // The wait gives any stray request time to reach sipp before the check that it received
    // nothing.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(callee.received().empty());
}

TEST_F(Peer, InstantMessagesAndComposingNotices) {
    Sipp sink(dir, "sink", message_sink(), {}, 3);
    registered_account("alice", sink.domain(), 904);
    EXPECT_NE(send_instant_message("bob", "hello there", IM_TEXT), -1);
    EXPECT_NE(send_instant_message("bob", nullptr, IM_COMPOSING_ACTIVE), -1);
    EXPECT_NE(send_instant_message("bob", nullptr, IM_COMPOSING_IDLE), -1);
    // A user name of 100 characters is refused without sending, so the sink still expects three
    // MESSAGEs.
    EXPECT_EQ(send_instant_message(std::string(100, 'b').c_str(), "x", IM_TEXT), -1);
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
        EXPECT_EQ(messages[i].text.rfind("MESSAGE sip:bob@" + sink.domain() + " SIP/2.0", 0), 0u);
    }
}

TEST_F(Peer, UnregisteringTakesTheIdentityAtThatPosition) {
    Sipp registrar(dir, "registrar", open_registrar());
    const std::string server = registrar.domain();
    int x = sip_account_add(account("xavier", "pw", server));
    int a = sip_account_add(account("alice", "pw", server));
    int b = sip_account_add(account("bob", "pw", server));
    for (int id : {x, a, b}) {
        int rid = register_account(id, SIP_ACCOUNT_BY_ID);
        ASSERT_GE(rid, 0);
        ASSERT_TRUE(stack->wait(registration_event(rid)));
    }
    // Removing xavier moves alice to position 0 and bob to position 1.
    sip_account_remove(x, SIP_ACCOUNT_BY_ID);
    // Now alice is at position 0 and bob at position 1, while the last REGISTER was alice's,
    // whose id is 1 as well.
    ASSERT_EQ(a, 1);
    // Registering alice again makes the most recent REGISTER hers.
    int rid_a = register_account(a, SIP_ACCOUNT_BY_ID);
    ASSERT_TRUE(stack->wait(registration_event(rid_a)));
    const int rid_b = sip_account_find(b, SIP_ACCOUNT_BY_ID)->reg_id;
    // Argument 1 is alice's id and the owner of the last REGISTER, yet bob at position 1 is the
    // one unregistered, as the wait on his rid and his removal show.
    ASSERT_NE(unregister_account(1), -1);
    ASSERT_TRUE(stack->wait(registration_event(rid_b)));
    EXPECT_FALSE(sip_account_find(b, SIP_ACCOUNT_BY_ID));
    EXPECT_TRUE(sip_account_find(a, SIP_ACCOUNT_BY_ID));

    // At quit: an identity that never registered goes at once, a registered one on its answer.
    sip_account_add(account("carol", "pw", server));
    EXPECT_EQ(unregister_all_accounts(), 1);
    EXPECT_EQ(sip_account_count(), 1);
    EXPECT_TRUE(tk::WaitFor([] { return sip_account_count() == 0; }, 10s));
    EXPECT_EQ(unregister_all_accounts(), -1);

    auto regs = registrar.received("REGISTER");
    // Six REGISTERs: xavier, alice, bob, alice, then bob's and alice's unregistrations. The single
    // looping registrar call receives them all.
    ASSERT_EQ(regs.size(), 6u);
    EXPECT_EQ(regs[4].from_user(), "bob");
    EXPECT_EQ(regs[4].header("expires"), "0");
    EXPECT_EQ(regs[5].from_user(), "alice");
    EXPECT_EQ(regs[5].header("expires"), "0");
}

TEST_F(Peer, RealmNeedsEveryArgument) {
    EXPECT_EQ(sip_account_set_realm(nullptr, "h", "r"), -1);
    EXPECT_EQ(sip_account_set_realm("u", "", "r"), -1);
    EXPECT_EQ(sip_account_set_realm("u", "h", ""), -1);
    // An unknown user is not an error: the call returns 0 and nothing changes.
    EXPECT_EQ(sip_account_set_realm("nobody", "h", "r"), 0);
}

}  // namespace
