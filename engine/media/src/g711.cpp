/*
 * Converts single samples between 16-bit linear PCM and 8-bit G.711 codes: mu-law adds a bias
 * before the segment search, A-law works on a 13-bit magnitude, and the buffer functions loop
 * these converters for the codecs.
 */
#include "telvaro/engine/media/g711.h"

namespace {

constexpr int kUlawBias = 132;  // 33 in the 14-bit domain, scaled to 16 bits
constexpr int kUlawClip = 32767;

// Index of the highest set bit of v (v > 0).
int HighBit(int v) {
    return 31 - __builtin_clz(static_cast<unsigned>(v));
}

}  // namespace

uint8_t linear_to_ulaw(int16_t sample) {
    int value = sample;
    int mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    value += kUlawBias;
    if (value > kUlawClip) value = kUlawClip;
    // The biased magnitude lies in [132, 32767]: its top bit is bit 7 to 14, segment 0 to 7.
    int segment = HighBit(value) - 7;
    int mantissa = (value >> (segment + 3)) & 0x0F;
    return static_cast<uint8_t>(((segment << 4) | mantissa) ^ mask);
}

uint8_t linear_to_alaw(int16_t sample) {
    int value = sample;
    int mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        // Subtracting one maps -32768 to 32767 and -1 to magnitude 0, so the magnitude never
        // leaves the 16-bit range.
        value = -value - 1;
    }
    value >>= 3;  // 13-bit magnitude, 0..4095
    int segment = value < 32 ? 0 : HighBit(value) - 4;
    int mantissa = segment == 0 ? value >> 1 : (value >> segment) & 0x0F;
    return static_cast<uint8_t>(((segment << 4) | mantissa) ^ mask);
}

int16_t ulaw_to_linear(uint8_t code) {
    int u = ~code & 0xFF;
    int segment = (u >> 4) & 0x07;
    int mantissa = u & 0x0F;
    // Undoes the biased encoding: 0xCE gives ((1 << 3) + 132) << 3, minus 132, which is 988.
    int magnitude = (((mantissa << 3) + kUlawBias) << segment) - kUlawBias;
    return static_cast<int16_t>((u & 0x80) ? -magnitude : magnitude);
}

int16_t alaw_to_linear(uint8_t code) {
    int a = code ^ 0x55;
    int segment = (a >> 4) & 0x07;
    int mantissa = a & 0x0F;
    int magnitude = (mantissa << 4) + 8;
    // Segments above 0 add the implied leading bit: 1000 encodes as segment 2, mantissa 15, and
    // comes back as (248 + 256) << 1 = 1008.
    if (segment > 0) magnitude = (magnitude + 0x100) << (segment - 1);
    return static_cast<int16_t>((a & 0x80) ? magnitude : -magnitude);
}

void ulaw_encode(const int16_t* in, uint8_t* out, int len_bytes) {
    for (int i = 0; i < len_bytes / 2; ++i) out[i] = linear_to_ulaw(in[i]);
}

void alaw_encode(const int16_t* in, uint8_t* out, int len_bytes) {
    for (int i = 0; i < len_bytes / 2; ++i) out[i] = linear_to_alaw(in[i]);
}

void ulaw_decode(const uint8_t* in, int16_t* out, int count) {
    for (int i = 0; i < count; ++i) out[i] = ulaw_to_linear(in[i]);
}

void alaw_decode(const uint8_t* in, int16_t* out, int count) {
    for (int i = 0; i < count; ++i) out[i] = alaw_to_linear(in[i]);
}
