// The session's bookkeeping: SIP events handed over from another thread, as the event thread does,
// and what each leaves in the call table, the identities and the signals.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "telvaro/engine/call_events.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/session/session_event.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/presence/presence.h"
#include "telvaro/engine/sip/sdp.h"

namespace {

using telvaro::engine::Session;
using telvaro::engine::SessionEvent;
using Strings = std::vector<std::string>;

// SDP text the fake operations parse whenever the code under test asks for the remote SDP. SetUp
// sets it to kOffer.
std::string g_remote_sdp;

// Returns null, and frees the half-built message, when the text does not parse.
sdp_message_t* parse_sdp(const std::string& text) {
    sdp_message_t* sdp = nullptr;
    sdp_message_init(&sdp);
    if (sdp_message_parse(sdp, text.c_str()) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

// The stack's answers are dropped and media never runs: only the bookkeeping is under test.
int drop(osip_message_t* m) {
    // Frees the message the code under test would have handed to the stack, so nothing leaks.
    if (m != nullptr) osip_message_free(m);
    return 0;
}
// Hands back a freshly initialised, empty message. The pointer is cleared first, so a failed init
// leaves null.
int build(osip_message_t** m) {
    *m = nullptr;
    return osip_message_init(m);
}
// Replaces the stack's call operations, in the order of call_event_ops' members. Builders give
// empty messages, senders free what they get, both SDP getters parse g_remote_sdp, and the rest
// return 0.
const call_event_ops kFake = {
    [] { return 0; },
    [] { return 0; },
    [](int, int, osip_message_t** m) { return build(m); },
    [](int, int, osip_message_t* m) { return drop(m); },
    [](int, osip_message_t** m) { return build(m); },
    [](int, osip_message_t* m) { return drop(m); },
    [](int, osip_message_t** m) { return build(m); },
    [](int, osip_message_t* m) { return drop(m); },
    [](int, int, osip_message_t* m) { return drop(m); },
    [](int, int) { return 0; },
    [](int) { return parse_sdp(g_remote_sdp); },
    [](int) { return parse_sdp(g_remote_sdp); },
    [](call*, int) { return 0; },
    [](call*) {},
    [](int) { return 0; },
};

constexpr const char* kOffer =
    "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0 101\r\n";

// `start` is a request line or a status line. Via, From, To and Call-ID are fixed, and CSeq
// carries `method`. The caller owns and frees the result.
osip_message_t* parse(const std::string& start, const std::string& method,
                      const std::string& type = "", const std::string& body = "") {
    std::string text = start +
                       "\r\nVia: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK1\r\n"
                       "From: <sip:bob@127.0.0.1>;tag=a\r\nTo: <sip:alice@127.0.0.1>\r\n"
                       "Call-ID: c1@127.0.0.1\r\nCSeq: 1 " +
                       method + "\r\n";
    if (!type.empty()) text += "Content-Type: " + type + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(osip_message_parse(m, text.c_str(), text.size()), 0) << text;
    return m;
}

// One event and what it must leave behind. type, cid, did and rid fill the eXosip event. `expect`
// lists the emitted signals in order.
struct Row {
    const char* name;
    std::function<void()> before;  // what a front end did to the table since the last event
    int type, cid, did, rid;
    std::string request_start, method, content_type, body;
    std::string response;  // status line, empty for none
    Strings expect;
    // Expected line_state of each line after the event; index i is line i + 1.
    int lines[CALL_LINES];
    int registration;  // RegistrationState of the identity after the event
};

class SessionBookkeeping : public ::testing::Test {
  protected:
    // Sets up the osip parser once, before any test of the suite builds a message.
    static void SetUpTestSuite() { parser_init(); }
    void SetUp() override {
        // Installs the fake operations so no SIP stack is needed. TearDown puts the stack back
        // with call_events_use_stack.
        call_events_ops = kFake;
        (void)find_call_by_cid(0);
        calltable_reset();
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
        g_remote_sdp = kOffer;
        codec_preference = 1;
        local_rtp_port_text = "10500";
        connect();
    }
    void TearDown() override {
        call_events_use_stack();
        sip_account_remove(-1, SIP_ACCOUNT_BY_ID);
    }

    // Turns each signal into one string appended to seen_, in emission order, so a row's `expect`
    // checks both content and order.
    void connect() {
        auto add = [this](std::string s) { seen_.push_back(std::move(s)); };
        // An event becomes, for example, "event 25 L2 was2 state2 released": its type, line, line
        // before, line state, and whether the line was released.
        QObject::connect(&session_, &Session::eventReceived, [add](const SessionEvent& e) {
            add("event " + std::to_string(e.type) + " L" + std::to_string(e.line) + " was" +
                std::to_string(e.line_before) + " state" + std::to_string(e.line_state) +
                (e.line_released ? " released" : ""));
        });
        QObject::connect(&session_, &Session::lineChanged, [add](int l) {
            // The state is read from call_table when the signal arrives, so it shows the table as
            // it is at that moment.
            add("line " + std::to_string(l) + "=" + std::to_string(call_table[l - 1].line_state));
        });
        QObject::connect(&session_, &Session::registrationChanged, [add](int id, int state) {
            add("registration " + std::to_string(id) + " " + std::to_string(state));
        });
        QObject::connect(&session_, &Session::incomingCall,
                         [add](int l, int cid, const QByteArray& caller) {
                             add("incoming " + std::to_string(l) + " " + std::to_string(cid) + " " +
                                 caller.toStdString());
                         });
        // Makes a slot that writes its label followed by the line and the call id.
        auto call = [add](const char* what) {
            return [add, what](int l, int cid) {
                add(std::string(what) + " " + std::to_string(l) + " " + std::to_string(cid));
            };
        };
        QObject::connect(&session_, &Session::callRinging, call("ringing"));
        QObject::connect(&session_, &Session::callAnswered, call("answered"));
        QObject::connect(&session_, &Session::callConnected, call("connected"));
        QObject::connect(&session_, &Session::callNoAnswer, call("noanswer"));
        QObject::connect(&session_, &Session::callClosed, call("closed"));
        QObject::connect(
            &session_, &Session::callFailed,
            [add](int l, int cid, int type, int code, const QByteArray& reason, bool setting_up) {
                add("failed " + std::to_string(l) + " " + std::to_string(cid) + " " +
                    std::to_string(type) + " " + std::to_string(code) + " " + reason.toStdString() +
                    (setting_up ? " setting-up" : ""));
            });
        QObject::connect(&session_, &Session::messageReceived,
                         [add](const QByteArray& from, const QByteArray& body) {
                             add("message " + from.toStdString() + " " + body.toStdString());
                         });
        QObject::connect(&session_, &Session::presenceChanged,
                         [add](int sid) { add("presence " + std::to_string(sid)); });
        QObject::connect(&session_, &Session::subscriptionFailed, [add](const QByteArray& user) {
            add("subscription failed " + user.toStdString());
        });
        QObject::connect(&session_, &Session::responseReceived,
                         [add](int l, int code, const QByteArray& reason) {
                             add("response " + std::to_string(l) + " " + std::to_string(code) +
                                 " " + reason.toStdString());
                         });
    }

    // Hands `data` over from a second thread that waits, as the SIP event thread does.
    void HandOver(const QByteArray& data) {
        // The handler runs on the test thread through BlockingQueuedConnection, so the sender
        // thread waits until it returns. A blocking queued call from the test's own thread would
        // deadlock, which is why a second thread is used.
        QEventLoop loop;
        std::thread sender([&] {
            QMetaObject::invokeMethod(
                &session_, [&] { session_.MLHandler(data); }, Qt::BlockingQueuedConnection);
            // Queued after the blocking call has returned, so the loop quits only once the handler
            // and the signals it emitted have run.
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
        sender.join();
    }

    void Run(const Row& row) {
        // RefreshLines runs after the hook and before seen_ is cleared, so any signal it emits is
        // not counted for the row.
        if (row.before) row.before();
        session_.RefreshLines();
        seen_.clear();
        // Zero-initialised, so every field the row does not set is 0; tid is always 3.
        eXosip_event_t ev{};
        ev.type = static_cast<eXosip_event_type_t>(row.type);
        ev.cid = row.cid;
        ev.did = row.did;
        ev.rid = row.rid;
        ev.tid = 3;
        if (!row.request_start.empty())
            ev.request = parse(row.request_start, row.method, row.content_type, row.body);
        // The response is parsed with the row's method, so its CSeq matches the request.
        if (!row.response.empty()) ev.response = parse(row.response, row.method);
        // The session receives the event as a byte copy of the struct. The messages it points to
        // are still owned here.
        HandOver(QByteArray(reinterpret_cast<const char*>(&ev), sizeof ev));
        // Safe to free now, because HandOver has returned only after the handler finished.
        for (osip_message_t* m : {ev.request, ev.response})
            if (m != nullptr) osip_message_free(m);
    }

    Session session_;
    Strings seen_;
};

constexpr const char* kInvite = "INVITE sip:alice@127.0.0.1 SIP/2.0";
constexpr const char* kBob = "<sip:bob@127.0.0.1>;tag=a";

TEST_F(SessionBookkeeping, EventsToLinesRegistrationsAndSignals) {
    // A window keeps a freed line selected; a held line whose call closes goes off all the same.
    session_.SetReleasedLineState(LINE_ON);
    sip_account alice;
    alice.auth_user = alice.user = "alice";
    alice.password = alice.user_password = "secret";
    alice.domain = "127.0.0.1";
    alice.identity = "sip:alice@127.0.0.1";
    alice.registrar = "sip:127.0.0.1";
    // Registration id 11 ties this identity to the rows whose rid is 11.
    const int id = sip_account_add(alice);
    ASSERT_GE(id, 0);
    sip_account_set_reg_id(id, 11, SIP_ACCOUNT_BY_ID);
    const std::string sid = std::to_string(id);
    const int O = LINE_OFF, A = LINE_ACTIVE, R = LINE_RINGING, N = LINE_ON;
    const int none = REGISTRATION_NONE;

    const Row rows[] = {
        {"an INVITE rings on the first free line",
         {},
         EXOSIP_CALL_INVITE,
         7,
         7,
         0,
         kInvite,
         "INVITE",
         "application/sdp",
         kOffer,
         "",
         {"event 5 L1 was0 state3", "incoming 1 7 " + std::string(kBob), "line 1=3"},
         {R, O, O, O, O},
         none},
        {"its ACK connects it",
         {},
         EXOSIP_CALL_ACK,
         7,
         7,
         0,
         "",
         "",
         "",
         "",
         "",
         {"event 15 L1 was1 state1", "connected 1 7", "line 1=1"},
         {A, O, O, O, O},
         none},
        {"a second INVITE takes line 2",
         {},
         EXOSIP_CALL_INVITE,
         8,
         8,
         0,
         kInvite,
         "INVITE",
         "application/sdp",
         kOffer,
         "",
         {"event 5 L2 was0 state3", "incoming 2 8 " + std::string(kBob), "line 2=3"},
         {A, R, O, O, O},
         none},
        {"a held line whose call closes goes off",
         [] { call_table[1].line_state = LINE_HOLDED; },
         EXOSIP_CALL_CLOSED,
         8,
         8,
         0,
         "BYE sip:alice@127.0.0.1 SIP/2.0",
         "BYE",
         "",
         "",
         "",
         {"event 25 L2 was2 state2 released", "closed 2 8", "line 2=0"},
         {A, O, O, O, O},
         none},
        {"a closed call frees its line",
         {},
         EXOSIP_CALL_CLOSED,
         7,
         7,
         0,
         "BYE sip:alice@127.0.0.1 SIP/2.0",
         "BYE",
         "",
         "",
         "",
         {"event 25 L1 was1 state1 released", "closed 1 7", "line 1=5"},
         {N, O, O, O, O},
         none},
        {"a refused outgoing call: the table freed its line, so the event has none",
         [] {
             ASSERT_EQ(claim_outgoing_line(2), 0);
             call_table[2].cid = 9;
         },
         EXOSIP_CALL_REQUESTFAILURE,
         9,
         0,
         0,
         kInvite,
         "INVITE",
         "",
         "",
         "SIP/2.0 486 Busy Here",
         {"event 12 L0 was3 state0", "failed 3 9 12 486 Busy Here setting-up", "line 3=0",
          "response 0 486 Busy Here"},
         {N, O, O, O, O},
         none},
        {"an event of no line changes none",
         {},
         EXOSIP_CALL_CLOSED,
         42,
         42,
         0,
         "BYE sip:alice@127.0.0.1 SIP/2.0",
         "BYE",
         "",
         "",
         "",
         {"event 25 L0 was0 state0", "closed 0 42"},
         {N, O, O, O, O},
         none},
        {"registration success",
         {},
         EXOSIP_REGISTRATION_SUCCESS,
         0,
         0,
         11,
         "REGISTER sip:127.0.0.1 SIP/2.0",
         "REGISTER",
         "",
         "",
         "SIP/2.0 200 OK",
         {"event 1 L0 was0 state0", "registration " + sid + " 1", "response 0 200 OK"},
         {N, O, O, O, O},
         REGISTRATION_REGISTERED},
        {"registration failure",
         {},
         EXOSIP_REGISTRATION_FAILURE,
         0,
         0,
         11,
         "REGISTER sip:127.0.0.1 SIP/2.0",
         "REGISTER",
         "",
         "",
         "SIP/2.0 403 Forbidden",
         {"event 2 L0 was0 state0", "registration " + sid + " 2", "response 0 403 Forbidden"},
         {N, O, O, O, O},
         REGISTRATION_FAILED},
        {"the unregistration answer names the identity it removed",
         [] { sip_account_remove(11, SIP_ACCOUNT_BY_REG_ID); },
         EXOSIP_REGISTRATION_TERMINATED,
         0,
         0,
         11,
         "REGISTER sip:127.0.0.1 SIP/2.0",
         "REGISTER",
         "",
         "",
         "SIP/2.0 200 OK",
         {"event 4 L0 was0 state0", "registration " + sid + " 4", "response 0 200 OK"},
         {N, O, O, O, O},
         REGISTRATION_TERMINATED},
        {"a MESSAGE outside calls",
         {},
         EXOSIP_MESSAGE_NEW,
         0,
         0,
         0,
         "MESSAGE sip:alice@127.0.0.1 SIP/2.0",
         "MESSAGE",
         "text/plain",
         "hi\r\nthere",
         "",
         {"event 27 L0 was0 state0", "message sip:bob@127.0.0.1 hi\r\nthere"},
         {N, O, O, O, O},
         REGISTRATION_TERMINATED},
        {"an OPTIONS is no message",
         {},
         EXOSIP_MESSAGE_NEW,
         0,
         0,
         0,
         "OPTIONS sip:alice@127.0.0.1 SIP/2.0",
         "OPTIONS",
         "",
         "",
         "",
         {"event 27 L0 was0 state0"},
         {N, O, O, O, O},
         REGISTRATION_TERMINATED},
        {"a NOTIFY names its subscription",
         {},
         EXOSIP_SUBSCRIPTION_NOTIFY,
         0,
         0,
         4,
         "NOTIFY sip:alice@127.0.0.1 SIP/2.0",
         "NOTIFY",
         "",
         "",
         "",
         {"event 43 L0 was0 state0", "presence 4"},
         {N, O, O, O, O},
         REGISTRATION_TERMINATED},
        {"a NOTIFY of no subscription record names none",
         {},
         EXOSIP_SUBSCRIPTION_NOTIFY,
         0,
         0,
         PRESENCE_TABLE_SIZE,
         "NOTIFY sip:alice@127.0.0.1 SIP/2.0",
         "NOTIFY",
         "",
         "",
         "",
         {"event 43 L0 was0 state0"},
         {N, O, O, O, O},
         REGISTRATION_TERMINATED},
        {"a refused subscription names its user and shows no response",
         {},
         EXOSIP_SUBSCRIPTION_REQUESTFAILURE,
         0,
         0,
         0,
         "SUBSCRIBE sip:alice@127.0.0.1 SIP/2.0",
         "SUBSCRIBE",
         "",
         "",
         "SIP/2.0 404 Not Found",
         {"event 40 L0 was0 state0", "subscription failed alice"},
         {N, O, O, O, O},
         REGISTRATION_TERMINATED},
    };
    // After each row, the table's state and the session's reported state are checked for every
    // line, together with the identity's registration.
    for (const Row& row : rows) {
        Run(row);
        EXPECT_EQ(seen_, row.expect) << row.name;
        for (int i = 0; i < CALL_LINES; ++i) {
            EXPECT_EQ(call_table[i].line_state, row.lines[i]) << row.name << ", line " << i + 1;
            // ReportedLineState counts lines from 1.
            EXPECT_EQ(session_.ReportedLineState(i + 1), row.lines[i]) << row.name;
        }
        EXPECT_EQ(session_.RegistrationState(id), row.registration) << row.name;
    }
}

TEST_F(SessionBookkeeping, FreedLinesGoOffByDefaultAndBadRecordsAreIgnored) {
    // Without SetReleasedLineState, a freed line goes to LINE_OFF.
    EXPECT_EQ(session_.ReleasedLineState(), LINE_OFF);
    // Run does not check expect or lines, so both rows leave them empty. Only seen_ after the
    // second row is examined.
    Run({"ringing",
         {},
         EXOSIP_CALL_INVITE,
         7,
         7,
         0,
         kInvite,
         "INVITE",
         "application/sdp",
         kOffer,
         "",
         {},
         {},
         0});
    Run({"closed",
         {},
         EXOSIP_CALL_CLOSED,
         7,
         7,
         0,
         "BYE sip:alice@127.0.0.1 SIP/2.0",
         "BYE",
         "",
         "",
         "",
         {},
         {},
         0});
    // Run clears seen_ first, so this holds only the close's signals.
    EXPECT_EQ(seen_, (Strings{"event 25 L1 was1 state3 released", "closed 1 7", "line 1=0"}));
    // Freeing the line also clears its recorded last event.
    EXPECT_EQ(call_table[0].last_event, 0);

    seen_.clear();
    // A 5-byte payload and a payload one byte longer than an event are both ignored. Only data of
    // exactly one event's size is handled.
    HandOver(QByteArray("short"));
    HandOver(QByteArray(static_cast<qsizetype>(sizeof(eXosip_event_t)) + 1, '\0'));
    EXPECT_TRUE(seen_.empty());
}

TEST_F(SessionBookkeeping, PresenceRenewalIsReportedOnlyWhenItRan) {
    QByteArray data;
    // With no refresh callback set, ManualRefresh leaves `data` empty.
    session_.ManualRefresh(data);
    EXPECT_TRUE(data.isEmpty());
    bool renewed = false;
    session_.SetPresenceRefresh([&] { return renewed; });
    session_.ManualRefresh(data);
    // A callback that returns false also leaves `data` empty.
    EXPECT_TRUE(data.isEmpty());
    renewed = true;
    session_.ManualRefresh(data);
    int one = 0;
    // A renewal that ran writes one int, sized as the local int. memcpy reads it without assuming
    // the byte array is aligned.
    ASSERT_EQ(data.size(), static_cast<qsizetype>(sizeof one));
    std::memcpy(&one, data.constData(), sizeof one);
    EXPECT_EQ(one, 1);
}

}  // namespace
