/*
 * Tests the SDP builders in sdp.h: the first offer for each codec preference, hold and resume
 * offers, answers to parsed offers, payload selection and stream direction. The SipSdp fixture
 * sets the global codec_preference and local_rtp_port_text, resets the call table, and uses its
 * first record as a ringing call. answer() wraps the media lines in a peer session, parses them
 * and passes the offer with session id 1000 and version 1001, so every expected body starts with
 * kHead. Because codec_preference is global, TearDown puts it back to 1 for the tests that follow.
 */
#include <gtest/gtest.h>

#include <string>

#include "telvaro/engine/sip/sdp.h"

namespace {

const std::string kHead =
    "v=0\r\no=Dravik 1000 1001 IN IP4 10.0.0.5\r\ns=conversation\r\n"
    "c=IN IP4 10.0.0.5\r\nt=0 0\r\n";
// Telephone-event under 101 with events 0-11, which the builders add after the codec lines of an
// audio section.
const std::string kTev = "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-11\r\n";

class SipSdp : public ::testing::Test {
  protected:
    // The table is reset before record 0 is taken, so no state from an earlier test reaches it.
    void SetUp() override {
        codec_preference = 1;
        local_rtp_port_text = "10500";
        calltable_reset();
        rec = &call_table[0];
        rec->line_state = LINE_RINGING;
    }
    void TearDown() override { codec_preference = 1; }

    // The answer to an offer given as the lines after its session part.
    int answer(const std::string& media, std::string& body) {
        std::string offer =
            "v=0\r\no=peer 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\n"
            "t=0 0\r\n" +
            media;
        sdp_message_t* sdp = nullptr;
        EXPECT_EQ(sdp_message_init(&sdp), 0);
        EXPECT_EQ(sdp_message_parse(sdp, offer.c_str()), 0) << offer;
        // rc is -1 when no answer can be given, but body is still filled; the refused cases
        // compare it too.
        int rc = sdp_answer_text(*rec, sdp, "10.0.0.5", 1000, 1001, body);
        sdp_message_free(sdp);
        return rc;
    }
    call* rec = nullptr;
};

// Preferences 1 to 4 offer one codec each. Both 0 and 5 offer all four in the order 0 8 3 97. In
// every case 101 closes the payload list.
TEST_F(SipSdp, InitialOfferForEachPreference) {
    struct Case {
        int pref;
        std::string payloads;
    } cases[] = {
        {1, "0 101\r\na=rtpmap:0 PCMU/8000\r\n"},
        {2, "8 101\r\na=rtpmap:8 PCMA/8000\r\n"},
        {3, "3 101\r\na=rtpmap:3 GSM/8000\r\n"},
        {4, "97 101\r\na=rtpmap:97 G726-32/8000\r\n"},
        {0,
         "0 8 3 97 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
         "a=rtpmap:3 GSM/8000\r\na=rtpmap:97 G726-32/8000\r\n"},
        {5,
         "0 8 3 97 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
         "a=rtpmap:3 GSM/8000\r\na=rtpmap:97 G726-32/8000\r\n"},
    };
    for (const Case& c : cases) {
        codec_preference = c.pref;
        EXPECT_EQ(sdp_initial_offer(1000, "10.0.0.5", "10500"),
                  kHead + "m=audio 10500 RTP/AVP " + c.payloads + kTev)
            << "preference " << c.pref;
    }
}

TEST_F(SipSdp, HoldAndResumeOffers) {
    codec_preference = 2;
    rec->sdp_session_id = 1000;
    rec->sdp_version = 1001;
    rec->local_rtp_port = 10502;
    const std::string media = "m=audio 10502 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n" + kTev;
    EXPECT_EQ(sdp_hold_offer(*rec, "10.0.0.5"),
              "v=0\r\no=Dravik 1000 1001 IN IP4 10.0.0.5\r\ns=conversation\r\n"
              "c=IN IP4 0.0.0.0\r\nt=0 0\r\n" +
                  media + "a=sendonly\r\n");
    EXPECT_EQ(sdp_resume_offer(*rec, "10.0.0.5"), kHead + media);
}

TEST_F(SipSdp, PortTextMustBeAShortNumber) {
    // An empty port, a port of nine digits, or one carrying a line break gives no offer at all, so
    // the port text can never add a line of its own.
    EXPECT_EQ(sdp_initial_offer(1, "10.0.0.5", ""), "");
    EXPECT_EQ(sdp_initial_offer(1, "10.0.0.5", "123456789"), "");
    EXPECT_EQ(sdp_initial_offer(1, "10.0.0.5", "1\r\na=x"), "");
    // Answers read local_rtp_port_text too, and the same trailing CRLF makes the answer fail with
    // -1.
    local_rtp_port_text = "10500\r\n";
    std::string body;
    EXPECT_EQ(answer("m=audio 4000 RTP/AVP 0\r\n", body), -1);
}

TEST_F(SipSdp, OfferTooLongForItsBufferIsRefused) {
    // A 4000-character address does not fit the offer's buffer, and the result is empty rather
    // than cut short.
    EXPECT_EQ(sdp_initial_offer(1, std::string(4000, 'a'), "10500"), "");
}

// One answer case: the codec preference to set, the offer's media lines, the expected return code,
// and the expected body after kHead.
struct AnswerCase {
    const char* name;
    int pref;
    std::string offer;  // media part
    int rc;
    std::string media;  // expected answer after the head
};

// Under preference 1 only PCMU is answered, even when PCMA is listed first. Under 5, every
// acceptable payload is kept in offer order and 18 is dropped. G726-32 is found through its rtpmap
// name in any letter case and answered under the offer's own dynamic number, while AAL2-G726-32 is
// not taken. When no codec fits, rc is -1.
TEST_F(SipSdp, Answers) {
    const std::string pcmu = "a=rtpmap:0 PCMU/8000\r\n";
    // Telephone-event takes the offer's number when the offer has it at 8000, with the fmtp
    // narrowed to 0-11; at another rate 101 is used instead, and when the chosen codec already
    // holds 101 it is left out. Only the first usable audio stream is carried. Video comes back as
    // port 0 with 101, while a port-0 or later audio line comes back as port 0 with its offered
    // payloads; the media keyword keeps its case, as in AUDIO.
    const AnswerCase cases[] = {
        {"pcmu among others", 1,
         "m=audio 4000 RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
         "a=rtpmap:101 telephone-event/8000\r\n",
         0, "m=audio 10500 RTP/AVP 0 101\r\n" + pcmu + kTev + "a=sendrecv\r\n"},
        {"all: every acceptable payload in offer order", 5,
         "m=audio 4000 RTP/AVP 0 8 18 3\r\na=rtpmap:18 G729/8000\r\n", 0,
         "m=audio 10500 RTP/AVP 0 8 3 101\r\n" + pcmu +
             "a=rtpmap:8 PCMA/8000\r\na=rtpmap:3 GSM/8000\r\n" + kTev + "a=sendrecv\r\n"},
        {"g726 under its own dynamic number", 4,
         "m=audio 4000 RTP/AVP 96 0\r\na=rtpmap:96 G726-32/8000\r\n", 0,
         "m=audio 10500 RTP/AVP 96 101\r\na=rtpmap:96 G726-32/8000\r\n" + kTev + "a=sendrecv\r\n"},
        {"g726 whose rtpmap is not the first attribute", 4,
         "m=audio 4000 RTP/AVP 97 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\n"
         "a=rtpmap:97 G726-32/8000\r\n",
         0,
         "m=audio 10500 RTP/AVP 97 101\r\na=rtpmap:97 G726-32/8000\r\n" + kTev + "a=sendrecv\r\n"},
        {"all: g726 by its rtpmap beside static ones", 0,
         "m=audio 4000 RTP/AVP 98 8\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:98 G726-32/8000\r\n", 0,
         "m=audio 10500 RTP/AVP 98 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:98 G726-32/8000\r\n" +
             kTev + "a=sendrecv\r\n"},
        {"payload 9 is not the rtpmap of 97", 4,
         "m=audio 4000 RTP/AVP 9\r\na=rtpmap:97 G726-32/8000\r\n", -1, "m=audio 0 RTP/AVP \r\n"},
        {"no pcmu offered under pcmu", 1, "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 G726-32/8000\r\n",
         -1, "m=audio 0 RTP/AVP \r\n"},
        {"only g729", 1, "m=audio 4000 RTP/AVP 18\r\n", -1, "m=audio 0 RTP/AVP \r\n"},
        {"video after audio stays refused and after the audio attributes", 2,
         "m=audio 4000 RTP/AVP 8\r\nm=video 4002 RTP/AVP 31\r\na=rtpmap:31 H261/90000\r\n", 0,
         "m=audio 10500 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n" + kTev +
             "a=sendrecv\r\nm=video 0 RTP/AVP 101\r\n"},
        {"video before audio", 3, "m=video 4002 RTP/AVP 31\r\nm=AUDIO 4000 RTP/AVP 3\r\n", 0,
         "m=video 0 RTP/AVP 101\r\nm=AUDIO 10500 RTP/AVP 3 101\r\na=rtpmap:3 GSM/8000\r\n" + kTev +
             "a=sendrecv\r\n"},
        {"video only", 1, "m=video 4002 RTP/AVP 31\r\n", -1, "m=video 0 RTP/AVP 101\r\n"},
        {"no media at all", 1, "", -1, ""},
        {"aal2 packing is another codec", 4,
         "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 AAL2-G726-32/8000\r\n", -1,
         "m=audio 0 RTP/AVP \r\n"},
        {"aal2 beside g726 under any case", 0,
         "m=audio 4000 RTP/AVP 96 97\r\na=rtpmap:96 AAL2-G726-32/8000\r\n"
         "a=rtpmap:97 g726-32/8000\r\n",
         0,
         "m=audio 10500 RTP/AVP 97 101\r\na=rtpmap:97 g726-32/8000\r\n" + kTev + "a=sendrecv\r\n"},
        {"g726 numbered 101 leaves out telephone-event", 4,
         "m=audio 4000 RTP/AVP 101\r\na=rtpmap:101 G726-32/8000\r\n", 0,
         "m=audio 10500 RTP/AVP 101\r\na=rtpmap:101 G726-32/8000\r\na=sendrecv\r\n"},
        {"telephone-event keeps the offer's number", 1,
         "m=audio 4000 RTP/AVP 0 97\r\na=rtpmap:97 telephone-event/8000\r\na=fmtp:97 0-15\r\n", 0,
         "m=audio 10500 RTP/AVP 0 97\r\n" + pcmu +
             "a=rtpmap:97 telephone-event/8000\r\na=fmtp:97 0-11\r\na=sendrecv\r\n"},
        {"telephone-event at another rate is not taken", 1,
         "m=audio 4000 RTP/AVP 0 96\r\na=rtpmap:96 telephone-event/48000\r\n", 0,
         "m=audio 10500 RTP/AVP 0 101\r\n" + pcmu + kTev + "a=sendrecv\r\n"},
        {"a port-0 stream is refused in its own line", 1,
         "m=audio 0 RTP/AVP 8\r\nm=audio 4000 RTP/AVP 0\r\n", 0,
         "m=audio 0 RTP/AVP 8\r\nm=audio 10500 RTP/AVP 0 101\r\n" + pcmu + kTev + "a=sendrecv\r\n"},
        {"only a port-0 stream", 1, "m=audio 0 RTP/AVP 0\r\n", -1, "m=audio 0 RTP/AVP 0\r\n"},
        {"one stream is carried, a second refused", 1,
         "m=audio 4000 RTP/AVP 0\r\nm=audio 4002 RTP/AVP 0 8\r\n", 0,
         "m=audio 10500 RTP/AVP 0 101\r\n" + pcmu + kTev +
             "a=sendrecv\r\nm=audio 0 RTP/AVP 0 8\r\n"},
    };
    // Both the return code and the whole body are checked for each case.
    for (const AnswerCase& c : cases) {
        codec_preference = c.pref;
        std::string body;
        EXPECT_EQ(answer(c.offer, body), c.rc) << c.name;
        EXPECT_EQ(body, kHead + c.media) << c.name;
    }
}

// Two hundred refused video lines of 23 characters each, 4600 in all, make the answer too long, so
// it fails even though its audio line is usable.
TEST_F(SipSdp, AnswerTooLongForItsBufferIsRefused) {
    std::string offer = "m=audio 4000 RTP/AVP 0\r\n";
    for (int i = 0; i < 200; ++i) offer += "m=video 4002 RTP/AVP 31\r\n";
    std::string body;
    EXPECT_EQ(answer(offer, body), -1);
}

TEST_F(SipSdp, HeldLineAnswersWithoutAddressAndSendOnly) {
    rec->line_state = LINE_HOLDED;
    rec->hold_mark = 2;
    std::string body;
    ASSERT_EQ(answer("m=audio 4000 RTP/AVP 0\r\n", body), 0);
    EXPECT_EQ(body,
              "v=0\r\no=Dravik 1000 1001 IN IP4 0.0.0.0\r\ns=conversation\r\n"
              "c=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio 10500 RTP/AVP 0 101\r\n"
              "a=rtpmap:0 PCMU/8000\r\n" +
                  kTev + "a=sendonly\r\n");
}

TEST_F(SipSdp, AnswerNeedsAnOffer) {
    std::string body;
    // A null offer gives -1.
    EXPECT_EQ(sdp_answer_text(*rec, nullptr, "10.0.0.5", 1, 2, body), -1);
}

// With the last argument true, preference 0 takes only the offer's first payload, 97, and its
// rtpmap, not the PCMU after it. Preference 2 finds no PCMA, returns -1 and leaves the list empty.
// A null media also gives -1.
TEST_F(SipSdp, SelectFirstOnlyGivesOnePayloadWithItsRtpmap) {
    codec_preference = 0;
    sdp_message_t* sdp = nullptr;
    ASSERT_EQ(sdp_message_init(&sdp), 0);
    ASSERT_EQ(sdp_message_parse(sdp,
                                "v=0\r\no=p 1 1 IN IP4 192.0.2.9\r\ns=-\r\n"
                                "c=IN IP4 192.0.2.9\r\nt=0 0\r\nm=audio 4000 RTP/AVP 97 0\r\n"
                                "a=rtpmap:97 G726-32/8000\r\n"),
              0);
    // The offer's first media section, which here is its audio line.
    auto* media = static_cast<sdp_media_t*>(osip_list_get(&sdp->m_medias, 0));
    std::string list, rtpmaps;
    EXPECT_EQ(sdp_select_payload(media, list, rtpmaps, true), 0);
    EXPECT_EQ(list, "97");
    EXPECT_EQ(rtpmaps, "a=rtpmap:97 G726-32/8000\r\n");
    codec_preference = 2;
    list.clear();
    rtpmaps.clear();
    EXPECT_EQ(sdp_select_payload(media, list, rtpmaps, true), -1);
    EXPECT_EQ(list, "");
    EXPECT_EQ(sdp_select_payload(nullptr, list, rtpmaps, true), -1);
    sdp_message_free(sdp);
}

// The answer's direction follows the offer's, from our side, and our own hold takes away receiving.
TEST_F(SipSdp, AnswerDirectionFollowsTheOffer) {
    const struct {
        const char* name;
        int hold_mark;
        std::string session, media;
        const char* answer;
    } cases[] = {
        {"no attribute", -1, "", "", "a=sendrecv"},
        {"sendrecv", -1, "", "a=sendrecv\r\n", "a=sendrecv"},
        {"hold: sendonly", -1, "", "a=sendonly\r\n", "a=recvonly"},
        {"hold at session level", -1, "a=sendonly\r\n", "", "a=recvonly"},
        {"media attribute wins", -1, "a=sendonly\r\n", "a=sendrecv\r\n", "a=sendrecv"},
        {"inactive", -1, "", "a=inactive\r\n", "a=inactive"},
        {"recvonly", -1, "", "a=recvonly\r\n", "a=sendonly"},
        {"older hold: no address", -1, "c=IN IP4 0.0.0.0\r\n", "", "a=recvonly"},
        {"no address and inactive", -1, "c=IN IP4 0.0.0.0\r\n", "a=inactive\r\n", "a=inactive"},
        {"we hold, they talk", 2, "", "", "a=sendonly"},
        {"both hold", 2, "", "a=sendonly\r\n", "a=inactive"},
    };
    for (const auto& c : cases) {
        rec->hold_mark = c.hold_mark;
        std::string body;
        // A session text starting with c= replaces the default connection line before t=; any
        // other session text goes after t= as a session attribute.
        const bool own_address = c.session.starts_with("c=");
        const std::string text = "v=0\r\no=peer 1 1 IN IP4 192.0.2.9\r\ns=-\r\n" +
                                 (own_address ? c.session : "c=IN IP4 192.0.2.9\r\n") +
                                 "t=0 0\r\n" + (own_address ? "" : c.session) +
                                 "m=audio 4000 RTP/AVP 0\r\n" + c.media;
        sdp_message_t* sdp = nullptr;
        sdp_message_init(&sdp);
        EXPECT_EQ(sdp_message_parse(sdp, text.c_str()), 0) << text;
        // The same record answers every case; only hold_mark changes between them.
        EXPECT_EQ(sdp_answer_text(*rec, sdp, "10.0.0.5", 1000, 1001, body), 0) << c.name;
        sdp_message_free(sdp);
        // Only the last line is checked, which holds the answer's direction attribute.
        EXPECT_TRUE(body.ends_with(std::string(c.answer) + "\r\n")) << c.name << "\n" << body;
    }
}

// The stream sends only when we send and the peer receives, and receives only the other way.
TEST_F(SipSdp, StreamDirectionOfBothSides) {
    // Each description has an inactive video section before the audio one, so the direction must
    // come from the audio section and not from the first media; the caller frees the returned
    // message.
    auto parse = [](const std::string& c, const std::string& attr) {
        sdp_message_t* sdp = nullptr;
        sdp_message_init(&sdp);
        std::string text = "v=0\r\no=x 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 " + c +
                           "\r\nt=0 0\r\nm=video 4002 RTP/AVP 31\r\na=inactive\r\n"
                           "m=audio 4000 RTP/AVP 0\r\n" +
                           attr;
        EXPECT_EQ(sdp_message_parse(sdp, text.c_str()), 0);
        return sdp;
    };
    const struct {
        const char *mine, *theirs, *their_address;
        int dir;
    } cases[] = {
        {"", "", "192.0.2.9", SDP_SENDRECV},
        {"a=recvonly\r\n", "a=sendonly\r\n", "192.0.2.9", SDP_RECVONLY},
        {"", "a=sendonly\r\n", "192.0.2.9", SDP_RECVONLY},
        {"", "", "0.0.0.0", SDP_RECVONLY},
        {"a=inactive\r\n", "a=inactive\r\n", "192.0.2.9", SDP_INACTIVE},
        {"a=sendonly\r\n", "a=recvonly\r\n", "192.0.2.9", SDP_SENDONLY},
        {"", "a=inactive\r\n", "192.0.2.9", SDP_INACTIVE},
    };
    for (const auto& c : cases) {
        sdp_message_t* mine = parse("10.0.0.5", c.mine);
        sdp_message_t* theirs = parse(c.their_address, c.theirs);
        EXPECT_EQ(sdp_stream_direction(mine, theirs), c.dir) << c.mine << " / " << c.theirs;
        sdp_message_free(mine);
        sdp_message_free(theirs);
    }
    // A null description counts as inactive.
    EXPECT_EQ(sdp_audio_direction(nullptr), SDP_INACTIVE);
}

}  // namespace
