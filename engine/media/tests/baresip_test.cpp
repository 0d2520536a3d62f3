// End to end with a real phone: baresip (auto answer, a 1 kHz tone from a WAV file, what it
// decodes dumped to a WAV file) is called by a few hand-written SIP messages; our media stream then
// exchanges RTP with it. Each side must hear the other's 1 kHz tone, for every codec.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>
}

#include "media_testkit.h"
#include "telvaro/engine/media/media_session.h"
#include "telvaro/testkit/testkit.h"
#include "tone.h"

namespace {

using namespace std::chrono_literals;
using namespace telvaro::media::test;
namespace tk = telvaro::testkit;

// One call per entry: payload_type is the format number offered in the SDP and also the one the
// answer must list first, and min_snr_db is the floor for both directions.
struct Codec {
    const char* name;
    int payload_type;
    const char* rtpmap;  // the SDP rtpmap value
    double min_snr_db;   // of the tone heard on either side
};

// PCMU, PCMA and GSM use static payload types, while G726-32 takes dynamic type 97 and needs its
// rtpmap spelled out; its 0 floor never applies, since the level and SNR checks are skipped for
// 97.
const Codec kCodecs[] = {
    {"PCMU", 0, "PCMU/8000", 40},
    {"PCMA", 8, "PCMA/8000", 38},
    {"GSM", 3, "GSM/8000", 30},
    {"G726-32", 97, "G726-32/8000", 0},
};

// Writes the 44-byte canonical header: PCM format 1, one channel, 8000 Hz, byte rate 16000 (8000 ×
// 2), block align 2, 16 bits. The RIFF size counts everything after its own 8 bytes, so 10 s of
// tone (80000 samples, 160000 bytes) gives 160036.
void WriteWav(const std::filesystem::path& file, const std::vector<int16_t>& pcm) {
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(pcm.size() * 2);
    std::ofstream out(file, std::ios::binary);
    out << "RIFF" << u32(36 + bytes) << "WAVEfmt " << u32(16) << u16(1) << u16(1) << u32(8000)
        << u32(16000) << u16(2) << u16(16) << "data" << u32(bytes);
    out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

// The samples of a 16-bit mono WAV file (empty when it is not one); `rate` gets its rate.
std::vector<int16_t> ReadWav(const std::filesystem::path& file, uint32_t& rate) {
    // Chunks are walked from offset 12, past "RIFF", its size and the form type; each chunk is a
    // 4-byte id, a 4-byte size, then its payload.
    std::string d = tk::ReadFile(file);
    rate = 0;
    // Anything shorter than 12 bytes or not starting with "RIFF" yields no samples and leaves rate
    // at 0.
    if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0) return {};
    for (size_t off = 12; off + 8 <= d.size();) {
        uint32_t size = 0;
        std::memcpy(&size, d.data() + off + 4, 4);
        // The size is clamped to the bytes actually present, so a dump cut short still yields the
        // samples it holds rather than reading past the end.
        size = std::min<uint32_t>(size, static_cast<uint32_t>(d.size() - off - 8));
        // The sample rate sits 4 bytes into the fmt payload (after format and channels), hence off
        // + 12; rate is only filled if fmt precedes data.
        if (d.compare(off, 4, "fmt ") == 0 && size >= 16)
            std::memcpy(&rate, d.data() + off + 12, 4);
        if (d.compare(off, 4, "data") == 0) {
            // An odd trailing byte is dropped by size / 2.
            std::vector<int16_t> pcm(size / 2);
            std::memcpy(pcm.data(), d.data() + off + 8, pcm.size() * 2);
            return pcm;
        }
        // Chunk payloads are padded to an even length, so a 17-byte chunk advances off by 8 + 17 +
        // 1 = 26.
        off += 8 + size + (size & 1);
    }
    return {};
}

// Just enough of a user agent to place one call: INVITE, ACK and BYE over one UDP socket.
class SipCaller {
  public:
    SipCaller() {
        // The static local makes osip's parser_init run once per process, before any message is
        // parsed, however many callers a test creates.
        static const int once = parser_init();
        (void)once;
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        port_ = tk::FreeUdpPort();
        sockaddr_in a = Loopback(port_);
        // A failed bind marks port_ as -1, which the test rejects before placing a call.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) port_ = -1;
    }
    ~SipCaller() { close(fd_); }
    int port() const { return port_; }

    // Sends the INVITE and waits for the final answer; its status code, or -1.
    int Invite(int peer_port, int rtp_port, const Codec& codec) {
        // Kept because Request builds the request URI from it and Send addresses every datagram to
        // it, including the later BYE.
        peer_port_ = peer_port;
        // The offer carries the codec under test plus telephone-event on 101, with our RTP port in
        // the m= line.
        std::string sdp =
            "v=0\r\no=tester 1 1 IN IP4 127.0.0.1\r\ns=conversation\r\nc=IN IP4 127.0.0.1\r\n"
            "t=0 0\r\nm=audio " +
            std::to_string(rtp_port) + " RTP/AVP " + std::to_string(codec.payload_type) +
            " 101\r\na=rtpmap:" + std::to_string(codec.payload_type) + " " + codec.rtpmap +
            "\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-11\r\na=sendrecv\r\n";
        Send(Request("INVITE", 1, "Content-Type: application/sdp\r\n", sdp));
        // At most 100 polls of 100 ms, about 10 s; provisional 1xx replies are freed and ignored.
        for (int i = 0; i < 100; ++i) {
            auto reply = Receive(100ms);
            if (!reply) continue;
            int code = osip_message_get_status_code(reply);
            // Any final reply, failure codes included, is read and ACKed; the test itself demands
            // 200.
            if (code >= 200) {
                // Must run before the ACK is built, because it stores the To tag that the ACK and
                // BYE need to address the dialog.
                ReadAnswer(reply);
                osip_message_free(reply);
                Send(Request("ACK", 1, "", ""));
                return code;
            }
            osip_message_free(reply);
        }
        return -1;
    }
    // Sends the BYE; true when it was answered 200.
    bool Bye() {
        // CSeq 2 follows the INVITE's 1; the ACK reused 1 as SIP requires.
        Send(Request("BYE", 2, "", ""));
        // About 3 s of polling; replies that are not a 200 to BYE, such as a retransmitted 200 to
        // the INVITE, are skipped.
        for (int i = 0; i < 30; ++i) {
            auto reply = Receive(100ms);
            if (!reply) continue;
            bool ok = MSG_IS_RESPONSE(reply) && osip_message_get_status_code(reply) == 200 &&
                      reply->cseq && std::strcmp(reply->cseq->method, "BYE") == 0;
            osip_message_free(reply);
            if (ok) return true;
        }
        return false;
    }

    // Filled from the answer's SDP by ReadAnswer; they keep these defaults when the answer has no
    // parsable body.
    std::string remote_ip;
    int remote_port = 0;
    int answered_payload = -1;

  private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    std::string Request(const std::string& method, int cseq, const std::string& extra,
                        const std::string& body) {
        // Call-ID, From tag and branch are all derived from our local port, so each caller is one
        // dialog; the method in the branch keeps INVITE, ACK and BYE in separate transactions, and
        // to_tag_ stays empty until an answer arrives.
        std::string uri = "sip:alice@127.0.0.1:" + std::to_string(peer_port_);
        std::string me = "sip:tester@127.0.0.1:" + std::to_string(port_);
        return method + " " + uri +
               " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) +
               ";rport;branch=z9hG4bK" + method + std::to_string(port_) +
               "\r\nMax-Forwards: 70\r\nFrom: <" + me + ">;tag=t" + std::to_string(port_) +
               "\r\nTo: <" + uri + ">" + to_tag_ + "\r\nCall-ID: media" + std::to_string(port_) +
               "@127.0.0.1\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <" +
               me + ">\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
    void Send(const std::string& text) {
        sockaddr_in a = Loopback(peer_port_);
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Returns only parsed responses, which the caller must free; a timeout, a read error, an
    // unparsable datagram or a request all give null.
    osip_message_t* Receive(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
        char buf[8192];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        osip_message_t* msg = nullptr;
        if (n <= 0 || osip_message_init(&msg) != 0) return nullptr;
        if (osip_message_parse(msg, buf, static_cast<size_t>(n)) != 0 || !MSG_IS_RESPONSE(msg)) {
            osip_message_free(msg);
            return nullptr;
        }
        return msg;
    }
    void ReadAnswer(osip_message_t* reply) {
        char* tag = nullptr;
        if (reply->to) {
            osip_uri_param_t* param = nullptr;
            if (osip_to_get_tag(reply->to, &param) == 0 && param && param->gvalue)
                tag = param->gvalue;
        }
        if (tag) to_tag_ = std::string(";tag=") + tag;
        osip_body_t* body = nullptr;
        sdp_message_t* sdp = nullptr;
        if (osip_message_get_body(reply, 0, &body) < 0 || !body || !body->body ||
            sdp_message_init(&sdp) != 0)
            return;
        // The session-level connection address is preferred, falling back to the first media
        // section's; port and payload come from the first m= line and its first format.
        if (sdp_message_parse(sdp, body->body) == 0) {
            const char* addr = sdp_message_c_addr_get(sdp, -1, 0);
            if (!addr) addr = sdp_message_c_addr_get(sdp, 0, 0);
            const char* port = sdp_message_m_port_get(sdp, 0);
            const char* pt = sdp_message_m_payload_get(sdp, 0, 0);
            if (addr) remote_ip = addr;
            if (port) remote_port = std::atoi(port);
            if (pt) answered_payload = std::atoi(pt);
        }
        sdp_message_free(sdp);
    }

    int fd_ = -1;
    int port_ = -1;
    int peer_port_ = 0;
    std::string to_tag_;
};

class Baresip {
  public:
    Baresip(const tk::TempDir& dir, int sip_port) {
        // baresip gets a range of ten RTP ports starting at a free one; the account auto-answers
        // on the SIP port without registering (regint=0), and the 10 s tone outlasts the 3 s call.
        const int rtp_low = FreeRtpPort();
        std::ofstream(dir / "config")
            << "poll_method epoll\nsip_listen 127.0.0.1:" << sip_port
            << "\nnet_interface 127.0.0.1\nsnd_path " << dir.path().string()
            << "\naudio_source aufile," << (dir / "tone.wav").string() << "\naudio_alert aufile,"
            << (dir / "tone.wav").string() << "\naudio_srate 8000\naudio_channels 1\nrtp_ports "
            << rtp_low << "-" << rtp_low + 9
            << "\nmodule_path /usr/lib/baresip/modules\nmodule stdio.so\nmodule g711.so\n"
               "module gsm.so\nmodule g726.so\nmodule aufile.so\nmodule sndfile.so\n"
               "module_app account.so\n"
               "module_app menu.so\n";
        std::ofstream(dir / "accounts")
            << "<sip:alice@127.0.0.1:" << sip_port << ";transport=udp>;answermode=auto;regint=0\n";
        std::ofstream(dir / "contacts");
        WriteWav(dir / "tone.wav", Tone(1000, 8000 * 10));
        tk::Process::Options options;
        options.logFile = dir / "baresip.log";
        // It has been seen to ignore SIGTERM: bounded by its own timer and by timeout's KILL.
        process_.emplace(std::vector<std::string>{"timeout", "-k", "2", "30", "baresip", "-f",
                                                  dir.path().string(), "-t", "25"},
                         options);
    }
    tk::Process& process() { return *process_; }

  private:
    std::optional<tk::Process> process_;
};

TEST(Baresip, ToneCrossesEachWayWithEveryCodec) {
    if (!tk::HaveProgram("baresip")) GTEST_SKIP() << "baresip is not installed";
    // Each codec gets a fresh directory, ports and baresip process, so nothing from one call
    // carries into the next.
    for (const Codec& codec : kCodecs) {
        SCOPED_TRACE(codec.name);
        tk::TempDir dir("media-baresip");
        const int sip_port = tk::FreeUdpPort();
        Baresip phone(dir, sip_port);
        // The INVITE is only sent once baresip has bound its SIP port, waiting up to 10 s.
        ASSERT_TRUE(tk::WaitFor([&] { return tk::UdpPortBound(sip_port); }, 10000ms))
            << tk::ReadFile(dir / "baresip.log");

        SipCaller caller;
        ASSERT_GT(caller.port(), 0);
        const int rtp_port = FreeRtpPort();
        ASSERT_EQ(caller.Invite(sip_port, rtp_port, codec), 200)
            << tk::ReadFile(dir / "baresip.log");
        ASSERT_EQ(caller.answered_payload, codec.payload_type);

        AudioPipes pipes;
        pipes.StartRecording();
        // Only dynamic type 97 needs its rtpmap line; the RTP destination is what the answer's SDP
        // gave.
        media_params params = LoopbackParams(
            codec.payload_type, codec.payload_type == 97 ? "a=rtpmap:97 G726-32/8000\r\n" : "",
            caller.remote_port, pipes);
        params.remote_rtp_ip = caller.remote_ip;
        media_session* session = nullptr;
        start_media_session(&session, params, static_cast<uint16_t>(rtp_port));
        ASSERT_TRUE(media_session_running(session));
        pipes.FeedTone(1000);
        // Three seconds each way, about 24000 samples at 8000 Hz, well above the 12000 required
        // below.
        std::this_thread::sleep_for(3000ms);
        pipes.StopFeeding();
        stop_media_session(&session);
        EXPECT_TRUE(caller.Bye());
        // Its recording is complete once the call has ended; then it is no longer needed.
        std::this_thread::sleep_for(300ms);
        phone.process().stop(1000ms);

        uint32_t rate = 0;
        // Its sndfile filter dumps what it decoded to "dump-<time>-dec.wav".
        std::filesystem::path heard_file;
        // If several files match, the last one iterated wins; if none does, the path stays empty,
        // ReadWav returns nothing and the size check fails.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0)
                heard_file = entry.path();
        }
        auto theirs = ReadWav(heard_file, rate);
        auto ours = pipes.Recorded();
        const auto clean = Tone(1000, 8000);
        for (auto* heard : {&theirs, &ours}) {
            const char* side = heard == &theirs ? "baresip heard" : "we heard";
            SCOPED_TRACE(side);
            // A 24000-sample recording gives the window 8000 to 16000, clear of the start and end
            // of the call.
            ASSERT_GE(heard->size(), 12000u) << tk::ReadFile(dir / "baresip.log");
            // The middle second; the SNR is taken at the best phase of the tone.
            std::vector<int16_t> mid(heard->begin() + static_cast<long>(heard->size() / 2 - 4000),
                                     heard->begin() + static_cast<long>(heard->size() / 2 + 4000));
            double hz = DominantHz(mid.data(), mid.size());
            double level = ToneLevel(mid.data(), mid.size(), 1000);
            double snr = SnrDb({clean.begin(), clean.end() - 8}, mid, 8);
            std::printf("%s %s: %.0f Hz, level %.0f of 8000, SNR %.1f dB\n", codec.name, side, hz,
                        level, snr);
            // An exact comparison, so DominantHz must report precisely 1000.
            EXPECT_EQ(hz, 1000);
            // baresip 1.0.0 packs its "G726-32" as AAL2 does (first code in the high nibble), so
            // between it and an RFC 3551 coder the tone arrives distorted both ways. The call and
            // the stream still run; our bit stream is checked against an independent coder in
            // the codec tests.
            if (codec.payload_type == 97) continue;
            // The tone is fed at amplitude 8000 (as the printout shows), so the heard level must
            // land between 6000 and 10000.
            EXPECT_GT(level, 6000);
            EXPECT_LT(level, 10000);
            EXPECT_GT(snr, codec.min_snr_db);
        }
        // Checked once both sides are done; it stays 0 when baresip's dump was missing or had no
        // fmt chunk before its data.
        EXPECT_EQ(rate, 8000u);
    }
}

}  // namespace
