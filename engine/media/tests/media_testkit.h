// Test stand-ins around a media stream: the two audio pipes with a real-time tone feeder and a
// recorder, a hand-made RTP/RTCP peer on loopback, and free even port pairs for RTP and RTCP.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telvaro/engine/media/media_session.h"

namespace telvaro::media::test {

// An even port P on 127.0.0.1 with P and P + 1 free for UDP when asked.
int FreeRtpPort();

// Capture and playback pipes, non-blocking on all ends as the sound side makes them.
class AudioPipes {
  public:
    AudioPipes();
    ~AudioPipes();
    int capture_read() const { return capture_[0]; }
    int capture_write() const { return capture_[1]; }
    int playback_read() const { return playback_[0]; }
    int playback_write() const { return playback_[1]; }

    // Writes `samples` into the capture pipe at once (as much as fits).
    void Capture(const std::vector<int16_t>& samples);
    // Feeds a tone into the capture pipe at 8000 samples a second until StopFeeding.
    void FeedTone(double hz, double amplitude = 8000);
    void StopFeeding();
    // Keeps reading the playback pipe into Recorded() until the object goes.
    void StartRecording();
    std::vector<int16_t> Recorded();
    size_t RecordedCount();

  private:
    int capture_[2] = {-1, -1};
    int playback_[2] = {-1, -1};
    std::atomic<bool> feeding_{false};
    std::atomic<bool> recording_{false};
    std::thread feeder_;
    std::thread recorder_;
    std::mutex mutex_;
    std::vector<int16_t> recorded_;
};

// A stream toward 127.0.0.1:`remote_port` between these pipes.
media_params LoopbackParams(int payload_type, const std::string& rtpmap, int remote_port,
                            const AudioPipes& pipes);

struct RtpPacket {
    int payload_type = -1;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::vector<uint8_t> payload;
};

// A plain UDP peer on a loopback address (another host when not 127.0.0.1): RTP on `port`, RTCP
// on `port + 1`.
class RtpPeer {
  public:
    explicit RtpPeer(int port, const char* ip = "127.0.0.1");
    ~RtpPeer();
    int port() const { return port_; }
    // The next RTP packet within `timeout`, or none.
    std::optional<RtpPacket> ReceiveRtp(std::chrono::milliseconds timeout);
    // The next RTCP datagram within `timeout` (empty when none came).
    std::vector<uint8_t> ReceiveRtcp(std::chrono::milliseconds timeout);
    void SendRtp(int to_port, const RtpPacket& packet);
    // A receiver report from the RTCP port to 127.0.0.1:`to_port`.
    void SendRtcp(int to_port, uint32_t ssrc);

  private:
    int port_;
    int rtp_ = -1;
    int rtcp_ = -1;
};

// The RTCP packet types (200 SR, 201 RR, 202 SDES, 203 BYE ...) of a compound datagram.
std::vector<int> RtcpTypes(const std::vector<uint8_t>& datagram);

}  // namespace telvaro::media::test
