// Codec round trips on a tone, payload sizes, and what each payload decoder accepts.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

extern "C" {
#include <spandsp.h>
}

#include "telvaro/engine/media/codec.h"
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
    {"PCMU", 0, "", 160, 36},
    {"PCMA", 8, "", 160, 35},
    {"GSM", 3, "", 33, 26},
    {"G726-32", 97, "a=rtpmap:97 G726-32/8000\r\n", 80, 30},
};

// Two streams at once, frames interleaved: each codec keeps its own state, so neither disturbs
// the other.
TEST(Codec, RoundTripsTwoTonesAtOncePacketByPacket) {
    for (const RoundTrip& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        struct Stream {
            std::unique_ptr<Codec> codec;
            std::vector<int16_t> in, out;
        } streams[2] = {{MakeCodec(c.payload_type, c.rtpmap), Tone(1000, 50 * kFrameSamples), {}},
                        {MakeCodec(c.payload_type, c.rtpmap), Tone(600, 50 * kFrameSamples), {}}};
        for (size_t off = 0; off < streams[0].in.size(); off += kFrameSamples) {
            for (Stream& st : streams) {
                ASSERT_TRUE(st.codec);
                uint8_t packet[kFrameSamples];
                ASSERT_EQ(st.codec->Encode(st.in.data() + off, packet), c.packet_bytes);
                int16_t pcm[kDecodeRoom];
                ASSERT_EQ(st.codec->Decode(packet, c.packet_bytes, pcm), kFrameSamples);
                st.out.insert(st.out.end(), pcm, pcm + kFrameSamples);
            }
        }
        for (const Stream& st : streams) {
            // Skip the first 100 ms while the adaptive codecs settle.
            std::vector<int16_t> ref(st.in.begin() + 800, st.in.end() - 80);
            double snr = SnrDb(ref, {st.out.begin() + 800, st.out.end()});
            std::printf("%s: SNR %.1f dB on a %s tone\n", c.name, snr,
                        &st == &streams[0] ? "1 kHz" : "600 Hz");
            EXPECT_GT(snr, c.min_snr_db);
        }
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

// RFC 3551 puts the first of two 4-bit codes in the low nibble of each octet (AAL2 packing puts
// it high). An independent G.726 coder with unpacked codes checks our bit stream both ways.
std::vector<uint8_t> Pack(const std::vector<uint8_t>& codes, bool first_low) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < codes.size(); i += 2) {
        uint8_t a = codes[i] & 0x0F, b = codes[i + 1] & 0x0F;
        out.push_back(static_cast<uint8_t>(first_low ? a | b << 4 : a << 4 | b));
    }
    return out;
}

TEST(Codec, G726SpeaksRfc3551PackingWithAnIndependentCoder) {
    auto tone = Tone(1000, 50 * kFrameSamples);
    for (bool first_low : {true, false}) {
        SCOPED_TRACE(first_low ? "RFC 3551 packing" : "AAL2 packing");
        // Their codes, packed here, decoded by us.
        g726_state_t* enc = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_NONE);
        std::vector<uint8_t> codes(tone.size());
        g726_encode(enc, codes.data(), tone.data(), static_cast<int>(tone.size()));
        g726_free(enc);
        auto packed = Pack(codes, first_low);
        std::unique_ptr<Codec> ours = MakeCodec(97, "a=rtpmap:97 G726-32/8000\r\n");
        ASSERT_TRUE(ours);
        std::vector<int16_t> decoded;
        for (size_t off = 0; off < packed.size(); off += 80) {
            int16_t pcm[kDecodeRoom];
            int n = ours->Decode(packed.data() + off, 80, pcm);
            decoded.insert(decoded.end(), pcm, pcm + n);
        }
        // Our packets, unpacked here, decoded by them.
        std::vector<uint8_t> our_codes;
        for (size_t off = 0; off < tone.size(); off += kFrameSamples) {
            uint8_t packet[kFrameSamples];
            int len = ours->Encode(tone.data() + off, packet);
            for (int i = 0; i < len; ++i) {
                uint8_t lo = packet[i] & 0x0F, hi = packet[i] >> 4;
                our_codes.push_back(first_low ? lo : hi);
                our_codes.push_back(first_low ? hi : lo);
            }
        }
        g726_state_t* dec = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_NONE);
        std::vector<int16_t> theirs(our_codes.size());
        g726_decode(dec, theirs.data(), our_codes.data(), static_cast<int>(our_codes.size()));
        g726_free(dec);

        std::vector<int16_t> ref(tone.begin() + 800, tone.end() - 80);
        double snr_ours = SnrDb(ref, {decoded.begin() + 800, decoded.end()});
        double snr_theirs = SnrDb(ref, {theirs.begin() + 800, theirs.end()});
        std::printf("%s: independent coder -> ours %.1f dB, ours -> independent %.1f dB\n",
                    first_low ? "RFC 3551" : "AAL2", snr_ours, snr_theirs);
        if (first_low) {
            EXPECT_GT(snr_ours, 30);
            EXPECT_GT(snr_theirs, 30);
        } else {
            EXPECT_LT(snr_ours, 15);
            EXPECT_LT(snr_theirs, 15);
        }
    }
}

}  // namespace
