// The G.726-32 codec over libavcodec, in a module of its own: libavcodec and the hundred libraries
// it needs are loaded only by a call that negotiates G.726, not by every start of the program.
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "telvaro/engine/media/codec.h"

namespace telvaro::media {
namespace {

// "G726-32" as RFC 3551 packs it (the first sample in the low nibble).
class G726 final : public Codec {
  public:
    // Frees whatever open_g726_codecs allocated; the libavcodec free calls take null pointers and
    // reset them to null, so a close after a failed open is harmless.
    ~G726() override { close_g726_codecs(); }

    // Must succeed before Encode or Decode. Both contexts are set to 8000 Hz mono at 32 kbit/s,
    // and the encoder's input frame gets a buffer of 160 samples that every tick reuses.
    bool open_g726_codecs() {
        const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_ADPCM_G726LE);
        const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_G726LE);
        if (!enc || !dec) {
            error_ = "codec not found";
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
        // 4 bits per coded sample: 8000 samples a second make the 32000 bits set above.
        dec_->bits_per_coded_sample = 4;
        if (avcodec_open2(enc_, enc, nullptr) < 0 || avcodec_open2(dec_, dec, nullptr) < 0) {
            error_ = "could not open codec";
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
        // The encoder may still hold a reference to the frame's buffer from the last tick; making
        // it writable gives this tick's samples a buffer of their own.
        if (av_frame_make_writable(frame_) < 0) return -1;
        std::memcpy(frame_->data[0], pcm, kFrameSamples * sizeof(int16_t));
        if (avcodec_send_frame(enc_, frame_) < 0) return -1;
        if (avcodec_receive_packet(enc_, packet_) < 0) return -1;
        // 160 samples at 4 bits fill 80 bytes; a packet larger than the 160-byte out buffer is
        // reported as -1 instead of being copied.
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
        // Each byte carries two samples, so a 1024-byte slice gives 2048 samples. Frames that
        // would pass kDecodeRoom, or come in another sample format, are dropped, while the loop
        // still drains every frame from the decoder.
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

    const char* error() const { return error_; }

  private:
    const char* error_ = nullptr;
    AVCodecContext* enc_ = nullptr;
    AVCodecContext* dec_ = nullptr;
    AVFrame* frame_ = nullptr;    // encoder input, reused every tick
    AVFrame* decoded_ = nullptr;  // decoder output
    AVPacket* packet_ = nullptr;
};

}  // namespace
}  // namespace telvaro::media

// The module's one entry: an opened codec, or null with `*error` saying why (the program logs it).
extern "C" __attribute__((visibility("default"))) telvaro::media::Codec* telvaro_g726_codec_new(
    const char** error) {
    // The codec is created and opened here; when opening fails, it is deleted and the caller gets
    // null along with the reason from error().
    auto* codec = new telvaro::media::G726;
    if (codec->open_g726_codecs()) return codec;
    *error = codec->error();
    delete codec;
    return nullptr;
}
