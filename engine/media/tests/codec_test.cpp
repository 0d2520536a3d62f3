// Codec round trips on a tone, payload sizes, and what each payload decoder accepts.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "telvaro/media/codec.h"
#include "tone.h"

namespace {

using telvaro::media::Codec;
using telvaro::media::kDecodeRoom;
using telvaro::media::kFrameSamples;
using telvaro::media::MakeCodec;
using namespace telvaro::media::test;

struct RoundTrip {
    const char* name;
    int payload_type;
    const char* rtpmap;
    int packet_bytes;
    double min_snr_db;
};

// Floors sit a few dB under the measured SNRs (printed), so a broken codec set-up (wrong
// packing, wrong bit rate, lost state between frames) falls far below them.
const RoundTrip kRoundTrips[] = {
    {"PCMU", 0, "", 160, 45},
    {"PCMA", 8, "", 160, 40},
    {"GSM", 3, "", 33, 26},
    {"G726-32", 97, "a=rtpmap:97 G726-32/8000\r\n", 80, 30},
};

TEST(Codec, RoundTripsATonePacketByPacket) {
    for (const RoundTrip& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Codec> codec = MakeCodec(c.payload_type, c.rtpmap);
        ASSERT_TRUE(codec);
        auto in = Tone(1000, 50 * kFrameSamples);
        std::vector<int16_t> out;
        for (size_t off = 0; off < in.size(); off += kFrameSamples) {
            uint8_t packet[kFrameSamples];
            ASSERT_EQ(codec->Encode(in.data() + off, packet), c.packet_bytes);
            int16_t pcm[kDecodeRoom];
            ASSERT_EQ(codec->Decode(packet, c.packet_bytes, pcm), kFrameSamples);
            out.insert(out.end(), pcm, pcm + kFrameSamples);
        }
        // Skip the first 100 ms while the adaptive codecs settle.
        std::vector<int16_t> ref(in.begin() + 800, in.end() - 80);
        std::vector<int16_t> got(out.begin() + 800, out.end());
        double snr = SnrDb(ref, got);
        std::printf("%s: SNR %.1f dB on a 1 kHz tone\n", c.name, snr);
        EXPECT_GT(snr, c.min_snr_db);
    }
}

TEST(Codec, OnlyTheFourPayloadsHaveACodec) {
    EXPECT_FALSE(MakeCodec(101, "a=rtpmap:101 telephone-event/8000\r\n"));
    EXPECT_FALSE(MakeCodec(97, ""));
    EXPECT_FALSE(MakeCodec(18, "a=rtpmap:18 G729/8000\r\n"));
    // A static payload keeps its own codec whatever the rtpmap text says.
    std::unique_ptr<Codec> pcmu = MakeCodec(0, "a=rtpmap:0 G726-32/8000\r\n");
    ASSERT_TRUE(pcmu);
    uint8_t packet[kFrameSamples];
    EXPECT_EQ(pcmu->Encode(Tone(1000, kFrameSamples).data(), packet), 160);
}

TEST(Codec, GsmDecodesEveryWholeFrameOfAPacket) {
    std::unique_ptr<Codec> gsm = MakeCodec(3, "");
    ASSERT_TRUE(gsm);
    auto tone = Tone(1000, 3 * kFrameSamples);
    uint8_t packet[3 * 33 + 5];
    for (int f = 0; f < 3; ++f) gsm->Encode(tone.data() + f * kFrameSamples, packet + f * 33);
    int16_t pcm[kDecodeRoom];
    EXPECT_EQ(gsm->Decode(packet, 66, pcm), 2 * kFrameSamples);
    EXPECT_EQ(gsm->Decode(packet, 99, pcm), 3 * kFrameSamples);
    EXPECT_EQ(gsm->Decode(packet, 40, pcm), kFrameSamples) << "a partial frame is not audio";
    EXPECT_EQ(gsm->Decode(packet, 32, pcm), 0);
    // A frame without the GSM signature nibble is dropped; the good one after it still plays.
    packet[0] = 0x00;
    EXPECT_EQ(gsm->Decode(packet, 66, pcm), kFrameSamples);
}

TEST(Codec, G726DecodesTwoSamplesPerByte) {
    std::unique_ptr<Codec> g726 = MakeCodec(97, "a=rtpmap:97 G726-32/8000\r\n");
    ASSERT_TRUE(g726);
    uint8_t payload[1024] = {};
    int16_t pcm[kDecodeRoom];
    EXPECT_EQ(g726->Decode(payload, 80, pcm), 160);
    EXPECT_EQ(g726->Decode(payload, 1, pcm), 2);
    EXPECT_EQ(g726->Decode(payload, 1024, pcm), 2048);
    EXPECT_EQ(g726->Decode(payload, 0, pcm), 0);
}

}  // namespace
