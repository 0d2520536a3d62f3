// G.711 against the decision and reconstruction levels of ITU-T G.711 Tables 1 and 2, built
// here from the segment boundaries and step sizes the standard lists (not from bit tricks).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "telvaro/engine/media/g711.h"

namespace {

struct Level {
    int low;     // lowest magnitude coded by this code (decision value)
    int output;  // reconstructed magnitude
    int code;    // segment << 4 | step, before sign and inversion
};

// Mu-law in the 14-bit domain: segment s starts at ((33 << s) - 33) with steps of 2 << s, the
// first interval of segment 0 being half a step wide.
std::vector<Level> UlawLevels() {
    std::vector<Level> levels;
    for (int s = 0; s < 8; ++s) {
        int start = (33 << s) - 33, step = 2 << s;
        for (int m = 0; m < 16; ++m) {
            int low = start + m * step - (s == 0 && m == 0 ? 0 : step / 2);
            levels.push_back({low, start + m * step, s << 4 | m});
        }
    }
    return levels;
}

// A-law in the 13-bit domain: segments 0 and 1 step by 2 from 0 and 32, segment s >= 2 starts at
// 16 << s with steps of 1 << s; outputs are the interval midpoints.
std::vector<Level> AlawLevels() {
    std::vector<Level> levels;
    for (int s = 0; s < 8; ++s) {
        int start = s == 0 ? 0 : 16 << s, step = s == 0 ? 2 : 1 << s;
        for (int m = 0; m < 16; ++m) {
            levels.push_back({start + m * step, start + m * step + step / 2, s << 4 | m});
        }
    }
    return levels;
}

const Level& Find(const std::vector<Level>& levels, int magnitude) {
    const Level* found = &levels.front();
    for (const Level& l : levels) {
        if (l.low <= magnitude) found = &l;
    }
    return *found;
}

TEST(G711, UlawEncodesEveryInputIntoItsDecisionInterval) {
    auto levels = UlawLevels();
    for (int x = -32768; x <= 32767; ++x) {
        // 16-bit input scaled to the 14-bit domain by magnitude; beyond the top level it clips.
        int magnitude = std::abs(x) >> 2;
        const Level& l = Find(levels, magnitude);
        uint8_t expected = static_cast<uint8_t>(~((x < 0 ? 0x80 : 0) | l.code));
        ASSERT_EQ(linear_to_ulaw(static_cast<int16_t>(x)), expected) << "input " << x;
    }
}

TEST(G711, AlawEncodesEveryInputIntoItsDecisionInterval) {
    auto levels = AlawLevels();
    for (int x = -32768; x <= 32767; ++x) {
        // Negative inputs are one's complement: -1..-8 share the smallest negative level.
        int magnitude = (x < 0 ? -x - 1 : x) >> 3;
        const Level& l = Find(levels, magnitude);
        uint8_t expected = static_cast<uint8_t>(((x < 0 ? 0 : 0x80) | l.code) ^ 0x55);
        ASSERT_EQ(linear_to_alaw(static_cast<int16_t>(x)), expected) << "input " << x;
    }
}

TEST(G711, EveryCodeDecodesToItsReconstructionLevel) {
    auto ulaw = UlawLevels();
    auto alaw = AlawLevels();
    for (int code = 0; code < 256; ++code) {
        int u = ~code & 0xFF;
        int umag = ulaw[u & 0x7F].output * 4;
        EXPECT_EQ(ulaw_to_linear(static_cast<uint8_t>(code)), (u & 0x80) ? -umag : umag) << code;
        int a = code ^ 0x55;
        int amag = alaw[a & 0x7F].output * 8;
        EXPECT_EQ(alaw_to_linear(static_cast<uint8_t>(code)), (a & 0x80) ? amag : -amag) << code;
    }
}

TEST(G711, KnownCodesAndBufferConverters) {
    // Silence and full scale as every G.711 implementation writes them.
    EXPECT_EQ(linear_to_ulaw(0), 0xFF);
    EXPECT_EQ(linear_to_ulaw(32767), 0x80);
    EXPECT_EQ(linear_to_ulaw(-32768), 0x00);
    EXPECT_EQ(linear_to_alaw(0), 0xD5);
    EXPECT_EQ(linear_to_alaw(32767), 0xAA);
    EXPECT_EQ(linear_to_alaw(-32768), 0x2A);

    // The encoders take a length in bytes (two per sample); the decoders a count of codes.
    const int16_t in[3] = {1000, -1000, 5};
    uint8_t out[4] = {0, 0, 0, 0x77};
    ulaw_encode(in, out, 6);
    EXPECT_EQ(out[2], linear_to_ulaw(5));
    EXPECT_EQ(out[3], 0x77);
    alaw_encode(in, out, 5);  // an odd trailing byte is no sample
    EXPECT_EQ(out[1], linear_to_alaw(-1000));
    EXPECT_EQ(out[2], linear_to_ulaw(5));
    int16_t back[3] = {0, 0, 0};
    alaw_decode(out, back, 2);
    EXPECT_EQ(back[1], alaw_to_linear(linear_to_alaw(-1000)));
    EXPECT_EQ(back[2], 0);
}

}  // namespace
