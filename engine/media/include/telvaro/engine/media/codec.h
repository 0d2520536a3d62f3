// Per-stream speech codecs: one 20 ms frame (160 samples at 8000 Hz) per RTP packet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace telvaro::media {

constexpr int kFrameSamples = 160;
constexpr int kDecodeRoom = 4096;  // samples that Decode may write for one slice

class Codec {
  public:
    virtual ~Codec() = default;
    // Encodes one frame of kFrameSamples samples; returns the payload size, or -1.
    virtual int Encode(const int16_t* pcm, uint8_t* out) = 0;
    // Decodes a payload of up to MaxChunk() bytes into `out` (room for kDecodeRoom
    // samples);
    // returns the number of samples (0 when the payload is unusable).
    virtual int Decode(const uint8_t* payload, int len, int16_t* out) = 0;
    // Largest payload slice Decode takes at once; longer payloads are fed in slices.
    virtual int MaxChunk() const { return 1024; }
};

// The codec of a negotiated payload: 0 PCMU, 8 PCMA, 3 GSM, or a dynamic type whose rtpmap names
// "G726-32". Null for anything else, or when the codec cannot be opened (logged).
std::unique_ptr<Codec> MakeCodec(int payload_type, const std::string& rtpmap);

// RTCP session bandwidth in bytes per second for the payload (the codec's data rate).
double SessionBandwidth(int payload_type, const std::string& rtpmap);

}  // namespace telvaro::media
