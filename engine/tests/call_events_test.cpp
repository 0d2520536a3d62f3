// The call table's handling of each SIP event, with the stack's answers and the media recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "telvaro/engine/call_events.h"
#include "telvaro/engine/sip/sdp.h"

namespace {

// One message the recording ops were asked to send. The code is 0 for ack, prack, bye and hold.
// The body is copied out before the message is freed.
struct Sent {
    std::string what;  // "answer", "options", "ack", "prack", "bye", "hold"
    int id;            // tid, or did for ACK and BYE
    int code;
    std::string body;
};

// These globals collect what the ops see; SetUp empties them before each test and before each
// table case.
std::vector<Sent> g_sent;
std::vector<int> g_started_ports;
std::vector<int> g_started_directions;
std::vector<int> g_started_holds;  // hold_mark of each record at its start
// Number of times the stop-media op ran.
int g_stopped = 0;
// When true, the answer builder fails, so a handler cannot build its answer.
bool g_build_fails = false;
// Text that the remote and local SDP getters parse on each call; empty text makes them return
// null.
std::string g_remote_sdp, g_local_sdp;

// The copy uses the body's length, so the text needs no terminator. A missing message or body
// gives "".
std::string body_of(osip_message_t* m) {
    osip_body_t* b = nullptr;
    if (m == nullptr || osip_message_get_body(m, 0, &b) < 0 || b == nullptr) return "";
    return std::string(b->body, b->length);
}

// An empty message handed out by the build ops; record_send frees it once the handler sends it.
osip_message_t* fresh_message() {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    return m;
}

// A fresh structure on every call, owned by whoever receives it; empty text stands for "no SDP"
// and gives null.
sdp_message_t* parse_sdp(const std::string& text) {
    if (text.empty()) return nullptr;
    sdp_message_t* sdp = nullptr;
    sdp_message_init(&sdp);
    if (sdp_message_parse(sdp, text.c_str()) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

// Frees the message as a send would and always reports success, so handlers never take their
// send-failure paths in these tests.
int record_send(const char* what, int id, int code, osip_message_t* m) {
    g_sent.push_back({what, id, code, body_of(m)});
    if (m != nullptr) osip_message_free(m);
    return 0;
}

// In order, the ops that follow the two constant ones build and send an answer, then an ACK, then
// a PRACK. After those come sending an OPTIONS reply, ending a dialog and reading the remote and
// local SDP. The last three start media, stop media and hold.
const call_event_ops kFake = {
    [] { return 0; },
    [] { return 0; },
    [](int, int, osip_message_t** m) {
        if (g_build_fails) return -1;
        *m = fresh_message();
        return 0;
    },
    [](int tid, int code, osip_message_t* m) { return record_send("answer", tid, code, m); },
    [](int, osip_message_t** m) {
        *m = fresh_message();
        return 0;
    },
    [](int did, osip_message_t* m) { return record_send("ack", did, 0, m); },
    [](int, osip_message_t** m) {
        *m = fresh_message();
        return 0;
    },
    [](int tid, osip_message_t* m) { return record_send("prack", tid, 0, m); },
    [](int tid, int code, osip_message_t* m) { return record_send("options", tid, code, m); },
    [](int, int did) { return record_send("bye", did, 0, nullptr); },
    [](int) { return parse_sdp(g_remote_sdp); },
    [](int) { return parse_sdp(g_local_sdp); },
    [](call* rec, int port) {
        // The port, direction and hold_mark are captured at the moment of starting, because the
        // record may change afterwards.
        g_started_ports.push_back(port);
        g_started_directions.push_back(rec->media_direction);
        g_started_holds.push_back(rec->hold_mark);
        return 0;
    },
    [](call*) { ++g_stopped; },
    // As hold_call: the line shows held at once.
    [](int cid) {
        call* rec = find_call_by_cid(cid);
        if (rec == nullptr) return -1;
        rec->hold_mark = HOLD_BY_US;
        rec->line_state = LINE_HOLDED;
        // The recorded id here is the cid, which ConnectingACallHoldsTheTalkingOne checks as 10.
        return record_send("hold", cid, 0, nullptr);
    },
};

std::string sdp(const std::string& addr, int port, const std::string& formats,
                const std::string& extra = "") {
    return "v=0\r\no=peer 1000 1001 IN IP4 " + addr + "\r\ns=talk\r\nc=IN IP4 " + addr +
           "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP " + formats + "\r\n" + extra;
}

// A SIP message from text; `body` becomes an application/sdp body when not empty.
osip_message_t* message(const std::string& start, const std::string& body = "",
                        const std::string& headers = "") {
    // Every message gets the same dialog headers and a CSeq of INVITE, even an OPTIONS, INFO or
    // response start line. `headers`, such as "RSeq: 1", must end in CRLF.
    std::string text = start +
                       "\r\nVia: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK1\r\n"
                       "From: <sip:bob@127.0.0.1>;tag=a\r\nTo: <sip:alice@127.0.0.1>;tag=b\r\n"
                       "Call-ID: c1@127.0.0.1\r\nCSeq: 1 INVITE\r\n" +
                       headers;
    if (!body.empty()) text += "Content-Type: application/sdp\r\n";
    // Content-Length counts the body's bytes. A parse failure fails the test but still returns the
    // message.
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(osip_message_parse(m, text.c_str(), text.size()), 0) << text;
    return m;
}

constexpr const char* kInvite = "INVITE sip:alice@127.0.0.1 SIP/2.0";

// Owns the messages of one event.
struct Event {
    // Zero-initialised, so every field the constructor does not set, ack included, starts null.
    eXosip_event_t ev{};
    Event(eXosip_event_type_t type, int cid, int did, int tid, osip_message_t* request = nullptr,
          osip_message_t* response = nullptr) {
        ev.type = type;
        ev.cid = cid;
        ev.did = did;
        ev.tid = tid;
        ev.request = request;
        ev.response = response;
    }
    // Frees each of request, response and ack that is non-null. Copying is deleted so that no two
    // Events free the same message.
    ~Event() {
        for (osip_message_t* m : {ev.request, ev.response, ev.ack})
            if (m != nullptr) osip_message_free(m);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    // Lets an Event be passed straight to the handlers, which take eXosip_event_t*.
    operator eXosip_event_t*() { return &ev; }
};

class CallEvents : public ::testing::Test {
  protected:
    // The osip parser must be initialised once before any message is parsed.
    static void SetUpTestSuite() { parser_init(); }
    void SetUp() override {
        // The recording ops replace the stack's until TearDown calls call_events_use_stack.
        call_events_ops = kFake;
        // The table clears itself on first use; records set up below must survive that.
        (void)find_call_by_cid(0);
        calltable_reset();
        // A test that expects payload 8 from an offer listing 8 first sets this to 5.
        codec_preference = 1;
        local_rtp_port_text = "10500";
        g_sent.clear();
        g_started_ports.clear();
        g_started_directions.clear();
        g_started_holds.clear();
        g_stopped = 0;
        g_build_fails = false;
        g_remote_sdp.clear();
        g_local_sdp.clear();
    }
    void TearDown() override { call_events_use_stack(); }

    // A record in a call: ids, line state, in use; media running when asked.
    call& line(int i, int cid, int did, int state, bool media = false) {
        // Writes record i directly. last_event = ACK marks it in use, because the tests read "in
        // use" as last_event != 0. hold_mark is 2 for a held line and -1 otherwise. The SDP ids
        // 5000/5001 match the origin lines of the local SDP used in later tests. media_state is 1
        // for running media and 0 otherwise.
        call& c = call_table[i];
        c.cid = cid;
        c.did = did;
        c.line_state = state;
        c.last_event = EXOSIP_CALL_ACK;
        c.hold_mark = state == LINE_HOLDED ? 2 : -1;
        c.sdp_session_id = 5000;
        c.sdp_version = 5001;
        c.local_rtp_port = 10500;
        c.media_state = media ? 1 : 0;
        return c;
    }
    // Each sent message as "kind code", e.g. "answer 180", so a whole exchange compares as one
    // vector.
    std::vector<std::string> sent_list() const {
        std::vector<std::string> out;
        for (const Sent& s : g_sent) out.push_back(s.what + " " + std::to_string(s.code));
        return out;
    }
};

using Strings = std::vector<std::string>;

// Each case first fills busy_lines records, so a new call lands at index busy_lines. The
// full-table case uses 5, which must equal CALL_LINES for the busy branch to be taken.
TEST_F(CallEvents, IncomingInviteRingsOrIsRefused) {
    struct Case {
        const char* name;
        std::string body;
        int busy_lines;
        int cid;
        Strings sent;
        int line_state;  // of record 0, or of the first free one
        bool in_use;
    };
    const Case cases[] = {
        {"PCMU offer rings", sdp("127.0.0.1", 4000, "0 8 101"), 0, 7, {"answer 180"}, 3, true},
        {"no acceptable codec", sdp("127.0.0.1", 4000, "18"), 0, 7, {"answer 488"}, 0, false},
        {"offer without port", sdp("127.0.0.1", 0, "0"), 0, 7, {"answer 488"}, 0, false},
        {"no offer still rings", "", 0, 7, {"answer 180"}, 3, true},
        {"no ids sends nothing", sdp("127.0.0.1", 4000, "0"), 0, 0, {}, 0, false},
        {"full table is busy", sdp("127.0.0.1", 4000, "0"), 5, 7, {"answer 486"}, -1, true},
    };
    for (const Case& c : cases) {
        SetUp();
        for (int i = 0; i < c.busy_lines; ++i) line(i, 100 + i, 200 + i, LINE_ACTIVE);
        // The dialog id equals the cid, so the "no ids" case has cid 0 and did 0.
        Event ev(EXOSIP_CALL_INVITE, c.cid, c.cid, 3, message(kInvite, c.body));
        // Dispatch reports 1 for refusals as well as for ringing.
        EXPECT_EQ(dispatch_call_event(ev), 1) << c.name;
        EXPECT_EQ(sent_list(), c.sent) << c.name;
        // A refused call must not overwrite any busy record.
        if (c.busy_lines == CALL_LINES) {
            for (int i = 0; i < CALL_LINES; ++i) EXPECT_EQ(call_table[i].cid, 100 + i) << c.name;
            continue;
        }
        const call& rec = call_table[c.busy_lines];
        EXPECT_EQ(rec.line_state, c.line_state) << c.name;
        EXPECT_EQ(rec.last_event != 0, c.in_use) << c.name;
        EXPECT_EQ(line_index_of_cid(7), c.in_use ? c.busy_lines : -1) << c.name;
    }
    // The accepted offer's media is remembered for the answer.
    SetUp();
    Event ev(EXOSIP_CALL_INVITE, 7, 8, 3, message(kInvite, sdp("127.0.0.2", 4002, "8 0")));
    // The preference is set after the event is built, because it matters only when the event is
    // dispatched.
    codec_preference = 5;
    dispatch_call_event(ev);
    EXPECT_STREQ(call_table[0].remote_rtp_ip, "127.0.0.2");
    EXPECT_EQ(call_table[0].remote_rtp_port, 4002);
    // With preference 5, the offer "8 0" yields payload 8; the tid of the INVITE is kept for the
    // later answer.
    EXPECT_EQ(call_table[0].payload_type, 8);
    EXPECT_EQ(call_table[0].tid, 3);
}

// A single OPTIONS message is shared by every run; the raw events do not own it, so it is freed by
// hand. Outside a call, dispatch returns 0 and replies through the OPTIONS op. Inside a call it
// returns 1: a known cid is answered through the answer op, and cid 0 gets 400.
TEST_F(CallEvents, OptionsAnsweredByTheTable) {
    osip_message_t* options = message("OPTIONS sip:alice@127.0.0.1 SIP/2.0");
    auto run = [&](eXosip_event_type_t type, int cid) {
        g_sent.clear();
        eXosip_event_t ev{};
        ev.type = type;
        ev.cid = cid;
        ev.tid = 9;
        ev.request = options;
        return dispatch_call_event(&ev);
    };
    EXPECT_EQ(run(EXOSIP_MESSAGE_NEW, 0), 0);
    EXPECT_EQ(sent_list(), Strings{"options 200"});
    // As an INVITE would be: 200 while any line is free, 486 once all are taken.
    line(2, 30, 31, LINE_ACTIVE);
    EXPECT_EQ(run(EXOSIP_MESSAGE_NEW, 0), 0);
    EXPECT_EQ(sent_list(), Strings{"options 200"});
    for (int i : {0, 1, 3, 4}) line(i, 40 + i, 50 + i, LINE_ACTIVE);
    EXPECT_EQ(run(EXOSIP_MESSAGE_NEW, 0), 0);
    EXPECT_EQ(sent_list(), Strings{"options 486"});
    EXPECT_EQ(run(EXOSIP_CALL_MESSAGE_NEW, 30), 1);
    EXPECT_EQ(sent_list(), Strings{"answer 200"});
    EXPECT_EQ(run(EXOSIP_CALL_MESSAGE_NEW, 0), 1);
    EXPECT_EQ(sent_list(), Strings{"options 400"});
    osip_message_free(options);
    // Other requests pass untouched.
    Event msg(EXOSIP_MESSAGE_NEW, 0, 0, 9, message("MESSAGE sip:alice@127.0.0.1 SIP/2.0"));
    g_sent.clear();
    EXPECT_EQ(dispatch_call_event(msg), 1);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(CallEvents, OutgoingCallRingsAndConnects) {
    // The line is claimed first and the cid is set afterwards, as it would be once the INVITE has
    // been sent.
    claim_outgoing_line(1);
    call_table[1].cid = 11;
    Event proceeding(EXOSIP_CALL_PROCEEDING, 11, 0, 4);
    // PROCEEDING is dispatched with result 0 and leaves the line calling.
    EXPECT_EQ(dispatch_call_event(proceeding), 0);
    EXPECT_EQ(call_table[1].line_state, LINE_CALLING);

    // The RSeq header makes the 180 reliable, so a PRACK goes out and the dialog id 12 is
    // recorded.
    Event ringing(EXOSIP_CALL_RINGING, 11, 12, 4, nullptr,
                  message("SIP/2.0 180 Ringing", "", "RSeq: 1\r\n"));
    EXPECT_EQ(dispatch_call_event(ringing), 1);
    EXPECT_EQ(call_table[1].line_state, LINE_CALLING);
    EXPECT_EQ(call_table[1].did, 12);
    EXPECT_EQ(sent_list(), Strings{"prack 0"});

    g_sent.clear();
    const std::string offer =
        "v=0\r\no=Dravik 7000 7001 IN IP4 127.0.0.1\r\ns=conversation\r\nc=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\nm=audio 10500 RTP/AVP 0 101\r\n";
    // The request carries our offer and the response the peer's answer. The session id comes from
    // our offer's origin (7000), and the remote address and port from the answer.
    Event answered(EXOSIP_CALL_ANSWERED, 11, 12, 4, message(kInvite, offer),
                   message("SIP/2.0 200 OK", sdp("127.0.0.3", 4010, "0 101")));
    EXPECT_EQ(dispatch_call_event(answered), 1);
    const call& rec = call_table[1];
    EXPECT_EQ(sent_list(), Strings{"ack 0"});
    EXPECT_EQ(rec.line_state, LINE_ACTIVE);
    EXPECT_EQ(rec.last_event, EXOSIP_CALL_ANSWERED);
    EXPECT_EQ(rec.sdp_session_id, 7000);
    EXPECT_STREQ(rec.remote_rtp_ip, "127.0.0.3");
    EXPECT_EQ(rec.remote_rtp_port, 4010);
    EXPECT_EQ(rec.payload_type, 0);
    // Media starts on the record's local port 10500.
    EXPECT_EQ(g_started_ports, std::vector<int>{10500});
    EXPECT_EQ(rec.media_state, 1);

    // A later answer with SDP (to a re-INVITE) while the media runs restarts it on that SDP.
    g_started_ports.clear();
    // The second answer stops the running stream once and starts it again with the new remote
    // address.
    Event again(EXOSIP_CALL_ANSWERED, 11, 12, 4, message(kInvite, offer),
                message("SIP/2.0 200 OK", sdp("127.0.0.6", 4012, "0 101")));
    dispatch_call_event(again);
    EXPECT_EQ(g_stopped, 1);
    EXPECT_EQ(g_started_ports, std::vector<int>{10500});
    EXPECT_STREQ(rec.remote_rtp_ip, "127.0.0.6");
}

// Held, the call keeps a stream (it gives way to others and keeps RTCP going), started as held.
TEST_F(CallEvents, AnswerToOurHoldKeepsTheCallHeldWithAHeldStream) {
    // The held line has media running. Our offer carries version 5002 and sendonly, and that
    // version is what the record keeps.
    call& rec = line(0, 20, 21, LINE_HOLDED, true);
    const std::string hold =
        "v=0\r\no=Dravik 5000 5002 IN IP4 0.0.0.0\r\ns=conversation\r\nc=IN IP4 0.0.0.0\r\n"
        "t=0 0\r\nm=audio 10500 RTP/AVP 0\r\na=sendonly\r\n";
    Event answered(EXOSIP_CALL_ANSWERED, 20, 21, 4, message(kInvite, hold),
                   message("SIP/2.0 200 OK", sdp("127.0.0.3", 4010, "0")));
    dispatch_call_event(answered);
    EXPECT_EQ(rec.line_state, LINE_HOLDED);
    EXPECT_EQ(rec.sdp_version, 5002);
    // The stream is stopped and restarted as held rather than left stopped.
    EXPECT_EQ(g_stopped, 1);
    EXPECT_EQ(g_started_ports, std::vector<int>{10500});
    EXPECT_EQ(g_started_holds, std::vector<int>{HOLD_BY_US});
    EXPECT_EQ(rec.media_state, 1);
}

TEST_F(CallEvents, AckStartsTheMediaOfAnIncomingCall) {
    // An incoming call that has rung and now gets its ACK. The remote offer is "8 0" and
    // preference 5 picks 8.
    call& rec = line(3, 40, 41, LINE_RINGING);
    rec.last_event = EXOSIP_CALL_INVITE;
    g_remote_sdp = sdp("127.0.0.4", 4020, "8 0");
    g_local_sdp =
        "v=0\r\no=Dravik 6000 6001 IN IP4 127.0.0.1\r\ns=conversation\r\nc=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\nm=audio 10502 RTP/AVP 8 101\r\n";
    codec_preference = 5;
    Event ack(EXOSIP_CALL_ACK, 40, 41, 0);
    EXPECT_EQ(dispatch_call_event(ack), 1);
    EXPECT_EQ(rec.line_state, LINE_ACTIVE);
    EXPECT_EQ(rec.payload_type, 8);
    EXPECT_EQ(rec.sdp_session_id, 6000);
    // The session id and local port come from the local SDP (6000, 10502), not from the record's
    // 10500.
    EXPECT_EQ(rec.local_rtp_port, 10502);
    EXPECT_EQ(g_started_ports, std::vector<int>{10502});
    // An ACK for no known call changes nothing.
    Event stray(EXOSIP_CALL_ACK, 99, 98, 0);
    // The handler is called directly, so its -1 for an unknown call can be checked.
    EXPECT_EQ(on_call_ack(stray), -1);
}

// The sound moves to the call just connected: the talking call is put on hold first and its
// stream parked as held; a call already held by us is not held again.
TEST_F(CallEvents, ConnectingACallHoldsTheTalkingOne) {
    call& talking = line(0, 10, 11, LINE_ACTIVE, true);
    call& held = line(1, 20, 21, LINE_HOLDED, true);
    held.hold_mark = HOLD_BY_US;
    call& rec = line(3, 40, 41, LINE_RINGING);
    rec.last_event = EXOSIP_CALL_INVITE;
    g_remote_sdp = sdp("127.0.0.4", 4020, "0");
    g_local_sdp =
        "v=0\r\no=Dravik 6000 6001 IN IP4 127.0.0.1\r\ns=conversation\r\nc=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\nm=audio 10502 RTP/AVP 0 101\r\n";
    Event ack(EXOSIP_CALL_ACK, 40, 41, 0);
    // Only the talking call (cid 10) gets a hold; the call already held by us does not.
    EXPECT_EQ(dispatch_call_event(ack), 1);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].what, "hold");
    EXPECT_EQ(g_sent[0].id, 10);
    EXPECT_EQ(talking.line_state, LINE_HOLDED);
    EXPECT_EQ(g_stopped, 0);
    // Three starts in order: the new call as not held on 10502, then the two other lines as held
    // by us on 10500. No stop is recorded.
    EXPECT_EQ(g_started_holds, (std::vector<int>{HOLD_NONE, HOLD_BY_US, HOLD_BY_US}));
    EXPECT_EQ(g_started_ports, (std::vector<int>{10502, 10500, 10500}));
    EXPECT_EQ(talking.media_state, 1);
    EXPECT_EQ(rec.media_state, 1);
    EXPECT_EQ(rec.line_state, LINE_ACTIVE);
}

// The peer of a held call resumes while another call talks: the talking call keeps the sound,
// and the resumed call stays on hold, now ours, which the answer tells the peer.
TEST_F(CallEvents, PeerResumingWhileAnotherCallTalksStaysHeld) {
    call& talking = line(0, 10, 11, LINE_ACTIVE, true);
    // The peer held this line and it has no stream (-1). The local SDP answers sendonly, so our
    // answer keeps it held.
    call& rec = line(1, 50, 51, LINE_HOLDED);
    rec.hold_mark = HOLD_BY_PEER;
    rec.media_state = -1;
    g_remote_sdp = sdp("127.0.0.5", 4030, "0");
    g_local_sdp =
        "v=0\r\no=Dravik 5000 5002 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\n"
        "t=0 0\r\nm=audio 10500 RTP/AVP 0\r\na=sendonly\r\n";
    Event resume(EXOSIP_CALL_REINVITE, 50, 51, 6,
                 message(kInvite, sdp("127.0.0.5", 4030, "0", "a=sendrecv\r\n")));
    dispatch_call_event(resume);
    EXPECT_EQ(rec.line_state, LINE_HOLDED);
    EXPECT_EQ(rec.hold_mark, HOLD_BY_US);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].code, 200);
    // The 200 body is taken from the local SDP, so it must carry sendonly.
    EXPECT_NE(g_sent[0].body.find("a=sendonly"), std::string::npos) << g_sent[0].body;
    EXPECT_EQ(g_started_holds, std::vector<int>{HOLD_BY_US});
    EXPECT_EQ(talking.media_state, 1);
    EXPECT_EQ(talking.line_state, LINE_ACTIVE);
}

// The peer's hold is answered from our side of it, and the stream follows: it listens to a peer
// that only sends and is idle with one that neither sends nor listens; resuming brings both ways.
TEST_F(CallEvents, PeerHoldsAndResumes) {
    // Four forms of hold offer, each followed by a resume on the same record. SetUp resets
    // everything between forms.
    const std::string ours =
        "v=0\r\no=Dravik 5000 5001 IN IP4 127.0.0.1\r\ns=conversation\r\nc=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\nm=audio 10500 RTP/AVP 0\r\n";
    const struct {
        const char* name;
        std::string address, attribute;
        const char* answer;
        int stream;
    } holds[] = {
        {"sendonly with its address", "127.0.0.5", "a=sendonly\r\n", "a=recvonly", SDP_RECVONLY},
        {"no address", "0.0.0.0", "", "a=recvonly", SDP_RECVONLY},
        {"no address and sendonly", "0.0.0.0", "a=sendonly\r\n", "a=recvonly", SDP_RECVONLY},
        {"inactive", "127.0.0.5", "a=inactive\r\n", "a=inactive", SDP_INACTIVE},
    };
    for (const auto& h : holds) {
        SetUp();
        call& rec = line(0, 50, 51, LINE_ACTIVE, true);
        call_set_text(rec.remote_rtp_ip, "127.0.0.5");
        const std::string offer = sdp(h.address, 4030, "0", h.attribute);
        g_remote_sdp = offer;
        g_local_sdp = ours + h.answer + "\r\n";
        Event hold(EXOSIP_CALL_REINVITE, 50, 51, 6, message(kInvite, offer));
        EXPECT_EQ(dispatch_call_event(hold), 1);
        EXPECT_EQ(rec.line_state, LINE_HOLDED) << h.name;
        EXPECT_EQ(rec.hold_mark, 1) << h.name;
        EXPECT_EQ(g_stopped, 1) << h.name;
        ASSERT_EQ(g_sent.size(), 1u) << h.name;
        EXPECT_EQ(g_sent[0].code, 200) << h.name;
        // The answer comes from the local SDP, so it never carries the offer's 0.0.0.0.
        EXPECT_EQ(g_sent[0].body.find("0.0.0.0"), std::string::npos) << g_sent[0].body;
        EXPECT_NE(g_sent[0].body.find(std::string(h.answer) + "\r\n"), std::string::npos)
            << h.name << "\n"
            << g_sent[0].body;
        // The stream is restarted once, in the direction named for that form, e.g. SDP_RECVONLY
        // for sendonly.
        EXPECT_EQ(g_started_directions, std::vector<int>{h.stream}) << h.name;

        g_sent.clear();
        g_started_directions.clear();
        g_remote_sdp = sdp("127.0.0.5", 4030, "0");
        g_local_sdp = ours;
        // The resume arrives with a new tid, 7, which the record must keep for its answer.
        Event resume(EXOSIP_CALL_REINVITE, 50, 51, 7,
                     message(kInvite, sdp("127.0.0.5", 4030, "0")));
        dispatch_call_event(resume);
        EXPECT_EQ(rec.line_state, LINE_ACTIVE);
        EXPECT_EQ(rec.hold_mark, -1);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].body.find("0.0.0.0"), std::string::npos) << g_sent[0].body;
        EXPECT_NE(g_sent[0].body.find("a=sendrecv"), std::string::npos);
        // After the resume, hold_mark is back to -1 and the stream runs both ways.
        EXPECT_EQ(g_started_directions, std::vector<int>{SDP_SENDRECV}) << h.name;
        EXPECT_EQ(rec.tid, 7);
    }
}

// A held line's listening stream never takes the sound from a call that is talking: it starts
// as held (it gives way), and the talking call is not put on hold.
TEST_F(CallEvents, PeerHoldLeavesAnotherLinesStreamRunning) {
    call& talking = line(1, 10, 11, LINE_ACTIVE, true);
    line(0, 50, 51, LINE_ACTIVE);
    call_table[0].media_state = -1;
    const std::string offer = sdp("127.0.0.5", 4030, "0", "a=sendonly\r\n");
    g_remote_sdp = offer;
    g_local_sdp =
        "v=0\r\no=Dravik 5000 5001 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\nm=audio 10500 RTP/AVP 0\r\na=recvonly\r\n";
    Event hold(EXOSIP_CALL_REINVITE, 50, 51, 6, message(kInvite, offer));
    dispatch_call_event(hold);
    EXPECT_EQ(call_table[0].line_state, LINE_HOLDED);
    EXPECT_EQ(g_started_holds, std::vector<int>{HOLD_BY_PEER});
    EXPECT_EQ(talking.media_state, 1);
    for (const Sent& sent : g_sent) EXPECT_NE(sent.what, std::string("hold"));
}

TEST_F(CallEvents, ReinviteThatCannotBeAnswered) {
    line(0, 50, 51, LINE_ACTIVE);
    // When the answer cannot be built, the handler still replies 400 through the answer op.
    g_build_fails = true;
    Event fails(EXOSIP_CALL_REINVITE, 50, 51, 6, message(kInvite, sdp("127.0.0.5", 4030, "0")));
    dispatch_call_event(fails);
    EXPECT_EQ(sent_list(), Strings{"answer 400"});
    g_build_fails = false;
    g_sent.clear();
    // An offer with only format 18 has no acceptable codec and is refused with 415.
    Event no_codec(EXOSIP_CALL_REINVITE, 50, 51, 6, message(kInvite, sdp("127.0.0.5", 4030, "18")));
    dispatch_call_event(no_codec);
    EXPECT_EQ(sent_list(), Strings{"answer 415"});
}

// Our re-INVITE refused for good (491 after its retries) leaves the session as it was: a refused
// hold leaves the call talking, its stream back; a refused resume leaves it held.
TEST_F(CallEvents, ReinviteRefusedForGoodKeepsTheSessionAsItWas) {
    // A refusal of our own re-INVITE, which the request's SDP identifies as a hold or a resume. No
    // message is sent in reply, unlike the failures test below.
    struct Case {
        const char* name;
        std::string offer;
        int state_before;  // as hold_call or resume_call left it
        int state_after;
        int hold_after;
        bool restarted;
    };
    const Case cases[] = {
        {"hold", sdp("0.0.0.0", 10500, "0", "a=sendonly\r\n"), LINE_HOLDED, LINE_ACTIVE, -1, true},
        {"resume", sdp("127.0.0.1", 10500, "0"), LINE_ACTIVE, LINE_HOLDED, 2, false},
    };
    for (const Case& c : cases) {
        SetUp();
        call& rec = line(1, 20, 21, c.state_before);
        // No stream runs beforehand, so a start can only come from the refusal.
        rec.media_state = -1;
        g_remote_sdp = sdp("127.0.0.4", 4020, "0");
        g_local_sdp =
            "v=0\r\no=Dravik 5000 5001 IN IP4 127.0.0.1\r\ns=conversation\r\nc=IN IP4 127.0.0.1\r\n"
            "t=0 0\r\nm=audio 10500 RTP/AVP 0 101\r\n";
        Event refused(EXOSIP_CALL_MESSAGE_REQUESTFAILURE, 20, 21, 7, message(kInvite, c.offer),
                      message("SIP/2.0 491 Request Pending"));
        EXPECT_EQ(dispatch_call_event(refused), 1) << c.name;
        EXPECT_EQ(rec.line_state, c.state_after) << c.name;
        EXPECT_EQ(rec.hold_mark, c.hold_after) << c.name;
        EXPECT_EQ(!g_started_ports.empty(), c.restarted) << c.name;
        EXPECT_TRUE(g_sent.empty()) << c.name;
    }
    // A refused INFO is no news for the line.
    call& rec = line(2, 30, 31, LINE_ACTIVE);
    // The refused request is an INFO, so the line state and hold_mark stay as they were.
    Event info(EXOSIP_CALL_MESSAGE_REQUESTFAILURE, 30, 31, 8,
               message("INFO sip:alice@127.0.0.1 SIP/2.0"), message("SIP/2.0 491 Request Pending"));
    dispatch_call_event(info);
    EXPECT_EQ(rec.line_state, LINE_ACTIVE);
    EXPECT_EQ(rec.hold_mark, -1);
}

TEST_F(CallEvents, FailuresFreeTheLineAndEndCallsLeftUpAtThePeer) {
    struct Case {
        const char* name;
        eXosip_event_type_t type;
        int code;
        int state;  // line state of the record before the event
        Strings sent;
        bool in_use_after;
        int state_after;
    };
    // Each case has a failure type, a status code and the line state before the event. Hold and
    // resume failures (lines held or active) end the call with a BYE. Failures of our INVITE (line
    // calling) send nothing.
    const Case cases[] = {
        {"407 is retried by the stack",
         EXOSIP_CALL_REQUESTFAILURE,
         407,
         LINE_CALLING,
         {},
         true,
         LINE_CALLING},
        {"404 to our INVITE", EXOSIP_CALL_REQUESTFAILURE, 404, LINE_CALLING, {}, false, LINE_OFF},
        {"491 to our hold",
         EXOSIP_CALL_REQUESTFAILURE,
         491,
         LINE_HOLDED,
         {"bye 0"},
         false,
         LINE_OFF},
        {"488 to our resume",
         EXOSIP_CALL_REQUESTFAILURE,
         488,
         LINE_ACTIVE,
         {"bye 0"},
         false,
         LINE_OFF},
        {"503 to our INVITE", EXOSIP_CALL_SERVERFAILURE, 503, LINE_CALLING, {}, true, LINE_CALLING},
        {"500 to our hold",
         EXOSIP_CALL_SERVERFAILURE,
         500,
         LINE_HOLDED,
         {"bye 0"},
         false,
         LINE_OFF},
        {"603 to our INVITE", EXOSIP_CALL_GLOBALFAILURE, 603, LINE_CALLING, {}, false, LINE_OFF},
        {"606 to our resume",
         EXOSIP_CALL_GLOBALFAILURE,
         606,
         LINE_ACTIVE,
         {"bye 0"},
         false,
         LINE_OFF},
        {"302 redirect", EXOSIP_CALL_REDIRECTED, 302, LINE_CALLING, {}, false, LINE_OFF},
        {"no answer", EXOSIP_CALL_NOANSWER, 0, LINE_CALLING, {}, false, LINE_OFF},
    };
    for (const Case& c : cases) {
        SetUp();
        call& rec = line(2, 60, 61, c.state, true);
        const std::string start = "SIP/2.0 " + std::to_string(c.code) + " Failed";
        // The response is built only when a code is given; the no-answer event has none.
        Event ev(c.type, 60, 61, 5, nullptr, c.code != 0 ? message(start) : nullptr);
        EXPECT_EQ(dispatch_call_event(ev), 1) << c.name;
        EXPECT_EQ(sent_list(), c.sent) << c.name;
        EXPECT_EQ(rec.last_event != 0, c.in_use_after) << c.name;
        EXPECT_EQ(rec.line_state, c.state_after) << c.name;
        // Every case stops the media once, except the 407.
        EXPECT_EQ(g_stopped, c.code == 407 ? 0 : 1) << c.name;
    }
}

// did is 0 because no dialog exists yet, so the calling line must be found by its cid 72 alone.
TEST_F(CallEvents, FailureOfAnInviteWithoutDialogFindsTheCallingLine) {
    // The 487 of an INVITE that expired, or a 404, before any dialog.
    for (eXosip_event_type_t type : {EXOSIP_CALL_REQUESTFAILURE, EXOSIP_CALL_NOANSWER}) {
        SetUp();
        line(0, 70, 71, LINE_ACTIVE);
        claim_outgoing_line(3);
        call_table[3].cid = 72;
        Event ev(type, 72, 0, 5, nullptr, message("SIP/2.0 487 Request Terminated"));
        dispatch_call_event(ev);
        EXPECT_EQ(call_table[3].last_event, 0);
        EXPECT_EQ(call_table[3].line_state, LINE_OFF);
        EXPECT_EQ(call_table[0].line_state, LINE_ACTIVE);
        EXPECT_FALSE(call_in_use(72));
        EXPECT_TRUE(call_in_use(70));
    }
}

// CLOSED stops the stream and sets media_state to -1, but leaves the line state and in-use mark
// alone.
TEST_F(CallEvents, ClosedStopsTheMediaOnly) {
    call& rec = line(4, 80, 81, LINE_ACTIVE, true);
    Event closed(EXOSIP_CALL_CLOSED, 80, 0, 0);
    EXPECT_EQ(dispatch_call_event(closed), 1);
    EXPECT_EQ(g_stopped, 1);
    EXPECT_EQ(rec.media_state, -1);
    EXPECT_EQ(rec.line_state, LINE_ACTIVE);
    EXPECT_NE(rec.last_event, 0);
    Event other(EXOSIP_CALL_RELEASED, 99, 0, 0);
    // The handler is called directly with an unknown cid and reports -1.
    EXPECT_EQ(on_call_closed(other), -1);
}

TEST_F(CallEvents, EventsWithoutHandlerChangeNothing) {
    line(0, 90, 91, LINE_ACTIVE);
    // Each of these event types is passed over with result 1, and no record or send changes.
    for (eXosip_event_type_t type : {EXOSIP_REGISTRATION_SUCCESS, EXOSIP_CALL_CANCELLED,
                                     EXOSIP_SUBSCRIPTION_NOTIFY, EXOSIP_CALL_MESSAGE_ANSWERED}) {
        Event ev(type, 90, 91, 1);
        EXPECT_EQ(dispatch_call_event(ev), 1);
    }
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(call_table[0].line_state, LINE_ACTIVE);
    // A null event returns 0.
    EXPECT_EQ(dispatch_call_event(nullptr), 0);
}

}  // namespace
