// G.711 mu-law and A-law converters between 16-bit linear PCM and 8-bit codes.
#pragma once

#include <cstdint>

uint8_t linear_to_ulaw(int16_t sample);
uint8_t linear_to_alaw(int16_t sample);
int16_t ulaw_to_linear(uint8_t code);
int16_t alaw_to_linear(uint8_t code);

// Encode `len_bytes / 2` samples of `in` into as many codes in `out`.
void ulaw_encode(const int16_t* in, uint8_t* out, int len_bytes);
void alaw_encode(const int16_t* in, uint8_t* out, int len_bytes);
// Decode `count` codes of `in` into as many samples in `out`.
void ulaw_decode(const uint8_t* in, int16_t* out, int count);
void alaw_decode(const uint8_t* in, int16_t* out, int count);
