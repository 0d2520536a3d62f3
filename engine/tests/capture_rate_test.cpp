// What a call sends from a microphone whose sound server hands out audio in large blocks
// (PulseAudio's sine source: seconds at a time), through the real capture path: the sound device
// fills the capture pipe, a media stream sends PCMU to a UDP socket of the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "telvaro/engine/audio/audio_device_list.h"
#include "telvaro/engine/audio/audio_pipes.h"
#include "telvaro/engine/audio/sound_device.h"
#include "telvaro/engine/media/g711.h"
#include "telvaro/engine/media/media_session.h"
#include "telvaro/testkit/sound_server.h"

extern const bool kWantSoundServer = true;

namespace telvaro::audiotest {
namespace {

int BindLoopback(int* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// A 5 s call: nearly every 20 ms packet goes out (250), carrying the source's tone clean; with
// a capture pipe bounded at 256 ms, 32 went out.
TEST(CaptureRate, LargeBlocksFromTheServerGoOutAtThePacketRate) {
    const int sine = LoadModule({"module-sine-source", "source_name=sine", "frequency=1000"});
    ASSERT_GE(sine, 0);
    ASSERT_EQ(audio::OpenAudioPipes(), 0);
    {
        SoundDevice dev;
        dev.TestDefaultAU(AudioDeviceId("sine"), 0);
        // The source's first block comes as it opens; the stream drops that one as stale and
        // sends from the next.
        ASSERT_TRUE(testkit::WaitFor(
            [] {
                int queued = 0;
                return ioctl(capture_pipe[0], FIONREAD, &queued) == 0 && queued > 0;
            },
            5000ms));
        std::this_thread::sleep_for(200ms);
        int peer_port = 0;
        const int peer = BindLoopback(&peer_port);
        ASSERT_GE(peer, 0);
        media_params p;
        p.remote_rtp_ip = "127.0.0.1";
        p.remote_rtp_port = peer_port;
        p.payload_type = 0;
        p.capture_fd = capture_pipe[0];
        // The next even port pair above the peer's is as good as any.
        int local = 0;
        const int probe = BindLoopback(&local);
        close(probe);
        media_session* stream = nullptr;
        start_media_session(&stream, p, static_cast<uint16_t>(local & ~1));
        ASSERT_TRUE(media_session_running(stream));

        // 5 s from the first packet.
        Samples heard;
        int packets = 0;
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            pollfd pfd{peer, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            uint8_t buf[2048];
            const ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 12 || (buf[1] & 0x7F) != 0) continue;
            if (packets++ == 0) end = std::chrono::steady_clock::now() + 5s;
            for (ssize_t i = 12; i < n; ++i) heard.push_back(ulaw_to_linear(buf[i]));
        }
        stop_media_session(&stream);
        close(peer);
        // The tone's share of the power, as signal to noise.
        const double share = ToneShare(heard, 1000);
        const double snr_db = 10 * std::log10(share / std::max(1e-9, 1 - share));
        RecordProperty("packets", packets);
        RecordProperty("snr_db", static_cast<int>(snr_db));
        std::printf("packets in 5 s: %d, tone SNR %.1f dB\n", packets, snr_db);
        EXPECT_GE(packets, 235) << "of 250";
        EXPECT_LE(packets, 260) << "sent faster than the packet rate";
        EXPECT_GT(snr_db, 20);
    }
    audio::CloseAudioPipes();
    Server().UnloadModule(sine);
}

}  // namespace
}  // namespace telvaro::audiotest
