/*
 * Unit tests of the call-line table, run without any SIP traffic. Each test fills records straight
 * through call_table and then checks the lookup, claim, reuse, session-id, codec and media-reset
 * functions against what it wrote. Because every test shares the one global table, the fixture's
 * SetUp gives each test a clean start. That start is a reset table with no media stopper
 * installed.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "telvaro/engine/sip/calltable.h"

namespace {

class SipLineTable : public ::testing::Test {
  protected:
    // The reset comes after the first lookup. Clearing the stopper keeps a callback installed by
    // the reset test from firing in later tests.
    void SetUp() override {
        line_index_of_cid(0);  // the table's one-time initialisation, done before the fixture
        calltable_reset();
        set_call_media_stopper(nullptr);
    }
    static call& at(int i) { return call_table[i]; }
    // Marks record i as holding a call with the given state and call id. event defaults to a
    // non-zero value so the record does not look freed. hold_mark -1 means not on hold.
    static void use(int i, int state, int cid, int event = 5) {
        at(i).line_state = state;
        at(i).cid = cid;
        at(i).last_event = event;
        at(i).hold_mark = -1;
    }
};

TEST_F(SipLineTable, FindCallModes) {
    use(0, LINE_ACTIVE, 10);
    at(1).line_state = LINE_ON;  // selected, no call
    use(2, LINE_RINGING, 12);
    use(3, LINE_HOLDED, 13);
    at(4).cid = 14;  // stale id of a freed record
    struct Case {
        int mode, value, line;  // line -1: none
    } cases[] = {{0, 0, 0},  {0, 1, 1}, {0, 4, -1}, {0, 5, -1}, {0, -1, -1},
                 {1, 14, 4}, {2, 0, 2}, {3, 0, 3},  {4, 0, 0},  {5, 0, 4},
                 {6, 0, -1}, {7, 0, 1}, {8, 0, -1}, {-1, 0, -1}};
    for (const Case& c : cases) {
        call* found = find_call(c.mode, c.value);
        // call_index_of turns the found pointer back into a line index. Nothing found compares as
        // -1.
        EXPECT_EQ(found == nullptr ? -1 : call_index_of(found), c.line)
            << "mode " << c.mode << " value " << c.value;
    }
}

// A cid on a line that is LINE_OFF is not matched, and that line still counts as the first free
// one. Pointers outside the table, or null, give index -1.
TEST_F(SipLineTable, LookupsByCidSkipLinesThatAreOff) {
    at(0).cid = 7;  // LINE_OFF: not a call
    use(3, LINE_ACTIVE, 7);
    EXPECT_EQ(line_index_of_cid(7), 3);
    EXPECT_EQ(find_call_by_cid(7), &at(3));
    EXPECT_EQ(find_call_by_cid(8), nullptr);
    EXPECT_EQ(line_index_of_cid(8), -1);
    EXPECT_EQ(first_free_line(), 0);
    call other{};
    EXPECT_EQ(call_index_of(&other), -1);
    EXPECT_EQ(call_index_of(nullptr), -1);
}

// Claiming sets LINE_CALLING, a call id of -1 and a non-zero last event. A claimed line, a line
// with a call, and the indices 5 and -1 are all refused.
TEST_F(SipLineTable, ClaimedLineIsNotFreeForAnIncomingCall) {
    ASSERT_EQ(claim_outgoing_line(0), 0);
    EXPECT_NE(at(0).last_event, 0);
    EXPECT_EQ(at(0).line_state, LINE_CALLING);
    EXPECT_EQ(at(0).cid, -1);
    EXPECT_EQ(claim_outgoing_line(0), -1);  // already claimed
    use(1, LINE_ACTIVE, 20);
    EXPECT_EQ(claim_outgoing_line(1), -1);  // a call is on it
    EXPECT_EQ(claim_outgoing_line(5), -1);
    EXPECT_EQ(claim_outgoing_line(-1), -1);
    // The claimed line has no call to put on hold; the talking one has.
    EXPECT_EQ(first_unconfirmed_call_cid(), 20);
    // Hanging up before the INVITE left finds the claim by its unset call id.
    EXPECT_EQ(find_call_by_cid(-1), &at(0));
}

// With every line active there is no free line, and find_call mode 5 returns nothing.
TEST_F(SipLineTable, FullTableHasNoFreeLine) {
    for (int i = 0; i < CALL_LINES; ++i) use(i, LINE_ACTIVE, 100 + i);
    EXPECT_EQ(first_free_line(), -1);
    EXPECT_EQ(find_call(5, 0), nullptr);
}

// With no calling record, nothing is returned. A LINE_CALLING record with a zero last event is
// taken and given the new cid. Its other fields go back to their unset values: did, last_event and
// session -1, LINE_OFF, payload type 0.
TEST_F(SipLineTable, ReuseOutgoingRecord) {
    EXPECT_EQ(reuse_outgoing_record(5), nullptr);
    use(2, LINE_CALLING, 0, 0);
    at(2).payload_type = 8;
    call* rec = reuse_outgoing_record(33);
    ASSERT_EQ(rec, &at(2));
    EXPECT_EQ(rec->cid, 33);
    EXPECT_EQ(rec->did, -1);
    EXPECT_EQ(rec->last_event, -1);
    EXPECT_EQ(rec->line_state, LINE_OFF);
    EXPECT_EQ(rec->payload_type, 0);
    EXPECT_EQ(rec->sdp_session_id, -1);
}

TEST_F(SipLineTable, SessionIdIsSharedByOverlappingCalls) {
    const int now = static_cast<int>(std::time(nullptr));
    EXPECT_GE(new_sdp_session_id(), now);
    use(0, LINE_ACTIVE, 1);
    at(0).sdp_session_id = -1;
    EXPECT_GE(new_sdp_session_id(), now);
    use(1, LINE_ACTIVE, 2);
    at(1).sdp_session_id = 1000;
    use(2, LINE_HOLDED, 3);
    at(2).sdp_session_id = 1200;
    at(3).sdp_session_id = 5000;  // free record: ignored
    EXPECT_EQ(new_sdp_session_id(), 1200);
}

// Expected codes: 0→1, 8→2, 3→3, and 97 with a G726-32 rtpmap→4. 97 without an rtpmap, 18, 96 with
// G729 and a null record all give 5.
TEST_F(SipLineTable, CodecCode) {
    struct Case {
        int pt;
        const char* rtpmap;
        int code;
    } cases[] = {{0, "", 1},
                 {8, "", 2},
                 {3, "", 3},
                 {97, "a=rtpmap:97 G726-32/8000", 4},
                 {97, "", 5},
                 {18, "", 5},
                 {96, "a=rtpmap:96 G729/8000", 5}};
    for (const Case& c : cases) {
        at(0).payload_type = c.pt;
        // Asserted so that each row's rtpmap is really in place before the code is read.
        ASSERT_EQ(call_set_text(at(0).payload_rtpmap, c.rtpmap), 0);
        EXPECT_EQ(call_codec_code(&at(0)), c.code) << c.pt << " " << c.rtpmap;
    }
    EXPECT_EQ(call_codec_code(nullptr), 5);
}

// Records the media_state each record has at the moment the stopper is called.
std::vector<int> g_seen_states;
void record_stop(call* rec) {
    g_seen_states.push_back(rec->media_state);
}

// The stopper runs once, for the record with media_state 1. It already sees -1 there. Afterwards
// last_event is 0 and the session is -1, but line_state is unchanged. A record whose media never
// started does not reach the stopper, and null returns -1.
TEST_F(SipLineTable, ResetStopsRunningMediaThenFreesTheRecord) {
    g_seen_states.clear();
    set_call_media_stopper(record_stop);
    use(1, LINE_ACTIVE, 9);
    at(1).media_state = 1;
    at(1).sdp_session_id = 77;
    ASSERT_EQ(reset_call_media(&at(1)), 0);
    EXPECT_EQ(g_seen_states, std::vector<int>{-1});  // the thread's stop signal was set first
    EXPECT_EQ(at(1).last_event, 0);
    EXPECT_EQ(at(1).line_state, LINE_ACTIVE);
    EXPECT_EQ(at(1).sdp_session_id, -1);

    use(2, LINE_ACTIVE, 10);  // media never started
    ASSERT_EQ(reset_call_media(&at(2)), 0);
    EXPECT_EQ(g_seen_states.size(), 1u);
    EXPECT_EQ(reset_call_media(nullptr), -1);
}

// CALL_TEXT_SIZE - 1 characters plus the terminator fit. One more is refused with -1, and the
// field is left empty rather than cut.
TEST_F(SipLineTable, TextFieldsRefuseWhatDoesNotFit) {
    std::string fits(CALL_TEXT_SIZE - 1, '1');
    EXPECT_EQ(call_set_text(at(0).remote_rtp_ip, fits.c_str()), 0);
    EXPECT_EQ(std::string(at(0).remote_rtp_ip), fits);
    std::string too_long(CALL_TEXT_SIZE, '1');
    EXPECT_EQ(call_set_text(at(0).remote_rtp_ip, too_long.c_str()), -1);
    EXPECT_STREQ(at(0).remote_rtp_ip, "");
}

}  // namespace
