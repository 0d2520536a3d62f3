/*
 * MakeCodec maps a negotiated payload to a Codec. G.711 mu-law and A-law use the table converters,
 * and GSM uses libgsm with one encoder and one decoder state per stream. G.726-32 comes from a
 * module loaded with dlopen only when a stream first asks for it. Each Codec encodes one
 * 160-sample frame per call and decodes payloads the stream cuts to MaxChunk bytes, while
 * SessionBandwidth gives the matching data rate for RTCP.
 */
#include "telvaro/engine/media/codec.h"

#include <cstdio>
#include <cstring>

#include <dlfcn.h>

extern "C" {
#include <gsm.h>
}

#include "telvaro/engine/media/g711.h"
#include "telvaro/platform/log.h"
#include "telvaro/platform/modules.h"

namespace telvaro::media {
namespace {

constexpr int kGsmFrameBytes = 33;
constexpr char kG726Module[] = "telvaro-g726.so";

bool IsG726(int payload_type, const std::string& rtpmap) {
    // The static types 0, 3 and 8 never count as G.726, whatever their rtpmap says; any other
    // number counts once its rtpmap mentions G726-32.
    return payload_type != 0 && payload_type != 3 && payload_type != 8 &&
           rtpmap.find("G726-32") != std::string::npos;
}

template <void (*EncodeFn)(const int16_t*, uint8_t*, int),
          void (*DecodeFn)(const uint8_t*, int16_t*, int)>
class G711 final : public Codec {
  public:
    // One code byte per sample: 160 samples give a 160-byte payload, and a payload of len bytes
    // decodes to len samples.
    int Encode(const int16_t* pcm, uint8_t* out) override {
        EncodeFn(pcm, out, kFrameSamples * 2);
        return kFrameSamples;
    }
    int Decode(const uint8_t* payload, int len, int16_t* out) override {
        DecodeFn(payload, out, len);
        return len;
    }
};

class Gsm final : public Codec {
  public:
    Gsm() : enc_(gsm_create()), dec_(gsm_create()) {}
    ~Gsm() override {
        if (enc_) gsm_destroy(enc_);
        if (dec_) gsm_destroy(dec_);
    }
    bool ok() const { return enc_ && dec_; }
    int Encode(const int16_t* pcm, uint8_t* out) override {
        gsm_signal frame[kFrameSamples];
        std::memcpy(frame, pcm, sizeof frame);
        gsm_encode(enc_, frame, out);
        return kGsmFrameBytes;
    }
    // Each whole 33-byte frame is decoded; a frame that does not decode (and a trailing
    // partial frame) yields no samples.
    int Decode(const uint8_t* payload, int len, int16_t* out) override {
        int samples = 0;
        for (int off = 0; off + kGsmFrameBytes <= len; off += kGsmFrameBytes) {
            gsm_byte frame[kGsmFrameBytes];
            std::memcpy(frame, payload + off, sizeof frame);
            if (gsm_decode(dec_, frame, out + samples) == 0) samples += kFrameSamples;
        }
        return samples;
    }
    // 24 frames of 33 bytes (792 bytes) decode to 24 × 160 = 3840 samples, within the kDecodeRoom
    // of 4096.
    int MaxChunk() const override { return kGsmFrameBytes * 24; }

  private:
    gsm enc_;
    gsm dec_;
};

void* OpenG726Module() {
    if (void* module = telvaro::modules::Open(kG726Module)) return module;
    const char* why = dlerror();
    telvaro::log::Format(telvaro::log::Level::Error, telvaro::log::Category::Media,
                         "codec not found: %s", why != nullptr ? why : kG726Module);
    return nullptr;
}

}  // namespace

std::unique_ptr<Codec> MakeCodec(int payload_type, const std::string& rtpmap) {
    switch (payload_type) {
        case 0:
            return std::make_unique<G711<ulaw_encode, ulaw_decode>>();
        case 8:
            return std::make_unique<G711<alaw_encode, alaw_decode>>();
        case 3: {
            auto gsm = std::make_unique<Gsm>();
            if (gsm->ok()) return gsm;
            return nullptr;
        }
        default:
            break;
    }
    if (!IsG726(payload_type, rtpmap)) return nullptr;
    using Factory = Codec* (*)(const char** error);
    // Resolved on the first G.726 request and kept for every later one, a null result included.
    static const Factory make = [] {
        void* module = OpenG726Module();
        return module != nullptr
                   ? reinterpret_cast<Factory>(dlsym(module, "telvaro_g726_codec_new"))
                   : nullptr;
    }();
    if (make == nullptr) return nullptr;
    const char* error = nullptr;
    std::unique_ptr<Codec> codec(make(&error));
    if (!codec && error != nullptr) telvaro::log::Error(telvaro::log::Category::Media, error);
    return codec;
}

double SessionBandwidth(int payload_type, const std::string& rtpmap) {
    // Bytes per second: GSM sends 33 bytes 50 times a second (1650), G.726-32 sends 4 bits per
    // sample (32000 bits, so 4000 bytes), and G.711 sends one byte per sample (8000).
    if (payload_type == 3) return 1650.0;
    if (IsG726(payload_type, rtpmap)) return 4000.0;
    return 8000.0;
}

}  // namespace telvaro::media
