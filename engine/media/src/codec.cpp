#include "telvaro/engine/media/codec.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <gsm.h>
#include <libavcodec/avcodec.h>
}

#include "telvaro/engine/media/g711.h"
#include "telvaro/platform/log.h"

namespace telvaro::media {
namespace {

constexpr int kGsmFrameBytes = 33;

bool IsG726(int payload_type, const std::string& rtpmap) {
    return payload_type != 0 && payload_type != 3 && payload_type != 8 &&
           rtpmap.find("G726-32") != std::string::npos;
}

template <void (*EncodeFn)(const int16_t*, uint8_t*, int),
          void (*DecodeFn)(const uint8_t*, int16_t*, int)>
class G711 final : public Codec {
  public:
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
    int MaxChunk() const override { return kGsmFrameBytes * 24; }

  private:
    gsm enc_;
    gsm dec_;
};

// "G726-32" as RFC 3551 packs it (the first sample in the low nibble).
class G726 final : public Codec {
  public:
    ~G726() override { close_g726_codecs(); }

    bool open_g726_codecs() {
        const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_ADPCM_G726LE);
        const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_G726LE);
        if (!enc || !dec) {
            telvaro::log::Error(telvaro::log::Category::Media, "codec not found");
            return false;
        }
        enc_ = avcodec_alloc_context3(enc);
        dec_ = avcodec_alloc_context3(dec);
        frame_ = av_frame_alloc();
        decoded_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!enc_ || !dec_ || !frame_ || !decoded_ || !packet_) {
            close_g726_codecs();
            return false;
        }
        for (AVCodecContext* c : {enc_, dec_}) {
            c->bit_rate = 32000;
            c->sample_rate = 8000;
            av_channel_layout_default(&c->ch_layout, 1);
        }
        enc_->sample_fmt = AV_SAMPLE_FMT_S16;
        dec_->bits_per_coded_sample = 4;
        if (avcodec_open2(enc_, enc, nullptr) < 0 || avcodec_open2(dec_, dec, nullptr) < 0) {
            telvaro::log::Error(telvaro::log::Category::Media, "could not open codec");
            close_g726_codecs();
            return false;
        }
        frame_->nb_samples = kFrameSamples;
        frame_->format = AV_SAMPLE_FMT_S16;
        frame_->sample_rate = 8000;
        if (av_channel_layout_copy(&frame_->ch_layout, &enc_->ch_layout) < 0 ||
            av_frame_get_buffer(frame_, 0) < 0) {
            close_g726_codecs();
            return false;
        }
        return true;
    }

    void close_g726_codecs() {
        avcodec_free_context(&enc_);
        avcodec_free_context(&dec_);
        av_frame_free(&frame_);
        av_frame_free(&decoded_);
        av_packet_free(&packet_);
    }

    int Encode(const int16_t* pcm, uint8_t* out) override {
        if (av_frame_make_writable(frame_) < 0) return -1;
        std::memcpy(frame_->data[0], pcm, kFrameSamples * sizeof(int16_t));
        if (avcodec_send_frame(enc_, frame_) < 0) return -1;
        if (avcodec_receive_packet(enc_, packet_) < 0) return -1;
        int size = packet_->size <= kFrameSamples ? packet_->size : -1;
        if (size > 0) std::memcpy(out, packet_->data, static_cast<size_t>(size));
        av_packet_unref(packet_);
        return size;
    }

    int Decode(const uint8_t* payload, int len, int16_t* out) override {
        if (len <= 0 || av_new_packet(packet_, len) < 0) return 0;
        std::memcpy(packet_->data, payload, static_cast<size_t>(len));
        int rc = avcodec_send_packet(dec_, packet_);
        av_packet_unref(packet_);
        if (rc < 0) return 0;
        int samples = 0;
        while (avcodec_receive_frame(dec_, decoded_) == 0) {
            int n = decoded_->nb_samples;
            if (decoded_->format == AV_SAMPLE_FMT_S16 && samples + n <= kDecodeRoom) {
                std::memcpy(out + samples, decoded_->data[0], static_cast<size_t>(n) * 2);
                samples += n;
            }
            av_frame_unref(decoded_);
        }
        return samples;
    }

  private:
    AVCodecContext* enc_ = nullptr;
    AVCodecContext* dec_ = nullptr;
    AVFrame* frame_ = nullptr;    // encoder input, reused every tick
    AVFrame* decoded_ = nullptr;  // decoder output
    AVPacket* packet_ = nullptr;
};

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
    auto g726 = std::make_unique<G726>();
    if (!g726->open_g726_codecs()) return nullptr;
    return g726;
}

double SessionBandwidth(int payload_type, const std::string& rtpmap) {
    if (payload_type == 3) return 1650.0;
    if (IsG726(payload_type, rtpmap)) return 4000.0;
    return 8000.0;
}

}  // namespace telvaro::media
