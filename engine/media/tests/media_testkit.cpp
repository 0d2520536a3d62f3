/*
 * Gives the test helpers their bodies: two non-blocking pipes stand in for the sound side, a
 * feeder thread writes a tone into the capture pipe in 160-sample chunks every 20 ms, and a
 * recorder thread polls the playback pipe and appends what it reads to recorded_ under mutex_.
 * RtpPeer holds RTP and RTCP sockets on adjacent ports, builds and parses RTP headers by hand, and
 * always sends to 127.0.0.1. FreeRtpPort picks random even ports that bind on the wildcard
 * address. The destructor stops and joins both threads before it closes the pipe ends they use.
 */
#include "media_testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

namespace telvaro::media::test {
namespace {

// An address that inet_pton cannot parse falls back to loopback; a failed socket or bind gives -1
// and closes any socket already made.
int BindUdp(int port, const char* ip) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Also checks the wildcard address, which the streams bind.
bool PairFree(int port) {
    // The address stays zeroed, so each bind is to the wildcard address. The sockets close at
    // once, so a port found free here can still be taken before the stream binds it.
    for (int p : {port, port + 1}) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// The mutex serialises the shared generator and the checks across threads. Ports are 20000 + 2k
// with k below 15000, so always even, from 20000 to 49998; k = 7 gives 20014, checking 20014 and
// 20015. It throws after 1000 failed tries.
int FreeRtpPort() {
    static std::mutex mutex;
    static std::mt19937 rng(std::random_device{}());
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < 1000; ++i) {
        int port = 20000 + 2 * static_cast<int>(rng() % 15000);
        if (PairFree(port)) return port;
    }
    throw std::runtime_error("no free RTP port pair");
}

AudioPipes::AudioPipes() {
    if (pipe2(capture_, O_NONBLOCK | O_CLOEXEC) != 0 ||
        pipe2(playback_, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
}

AudioPipes::~AudioPipes() {
    StopFeeding();
    recording_ = false;
    if (recorder_.joinable()) recorder_.join();
    for (int fd : {capture_[0], capture_[1], playback_[0], playback_[1]}) close(fd);
}

void AudioPipes::Capture(const std::vector<int16_t>& samples) {
    ssize_t ignored = write(capture_[1], samples.data(), samples.size() * 2);
    (void)ignored;
}

void AudioPipes::FeedTone(double hz, double amplitude) {
    StopFeeding();
    feeding_ = true;
    // StopFeeding above joins any earlier feeder, so only one thread writes the capture pipe at a
    // time. The sample index n runs on across chunks, so the sine keeps its phase from one chunk
    // to the next.
    feeder_ = std::thread([this, hz, amplitude] {
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        long n = 0;
        int16_t chunk[160];
        while (feeding_) {
            for (int16_t& s : chunk) {
                s = static_cast<int16_t>(
                    std::lround(amplitude * std::sin(2 * M_PI * hz * n++ / 8000.0)));
            }
            // Like the sound side: a full pipe loses the audio.
            ssize_t ignored = write(capture_[1], chunk, sizeof chunk);
            (void)ignored;
            // The deadline is absolute and moves on by 20 ms each time, so the time spent
            // computing and writing does not add drift; 990'000'000 ns plus 20 ms wraps to
            // 10'000'000 ns of the next second.
            next.tv_nsec += 20'000'000;
            if (next.tv_nsec >= 1'000'000'000) next.tv_nsec -= 1'000'000'000, ++next.tv_sec;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    });
}

void AudioPipes::StopFeeding() {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
}

void AudioPipes::StartRecording() {
    recording_ = true;
    recorder_ = std::thread([this] {
        int16_t buf[2048];
        while (recording_) {
            pollfd p{playback_[0], POLLIN, 0};
            // The 20 ms poll timeout lets the loop see recording_ go false, so the join in the
            // destructor returns.
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t k = read(playback_[0], buf, sizeof buf);
            if (k > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                recorded_.insert(recorded_.end(), buf, buf + k / 2);
            }
        }
    });
}

// Returns a copy taken under the lock, so the caller can use it while the recorder keeps
// appending.
std::vector<int16_t> AudioPipes::Recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
}

size_t AudioPipes::RecordedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_.size();
}

RtpPeer::RtpPeer(int port, const char* ip)
    : port_(port), rtp_(BindUdp(port, ip)), rtcp_(BindUdp(port + 1, ip)) {
    if (rtp_ < 0 || rtcp_ < 0) throw std::runtime_error("RtpPeer: bind");
}

RtpPeer::~RtpPeer() {
    close(rtp_);
    close(rtcp_);
}

namespace {
ssize_t ReceiveWithin(int fd, uint8_t* buf, size_t size, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    return recv(fd, buf, size, 0);
}
}  // namespace

std::optional<RtpPacket> RtpPeer::ReceiveRtp(std::chrono::milliseconds timeout) {
    uint8_t buf[2048];
    ssize_t n = ReceiveWithin(rtp_, buf, sizeof buf, timeout);
    // n < 12 covers a timeout or failed receive (-1) as well as a short datagram; the top two bits
    // of the first byte must give version 2.
    if (n < 12 || (buf[0] >> 6) != 2) return std::nullopt;
    RtpPacket p;
    p.marker = (buf[1] & 0x80) != 0;
    p.payload_type = buf[1] & 0x7F;
    p.seq = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
    p.timestamp = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
    p.ssrc = uint32_t(buf[8]) << 24 | uint32_t(buf[9]) << 16 | uint32_t(buf[10]) << 8 | buf[11];
    // The low nibble is the CSRC count, each entry 4 bytes: a first byte of 0x82 gives a 20-byte
    // header.
    size_t header = 12 + 4 * (buf[0] & 0x0F);
    if (static_cast<size_t>(n) < header) return std::nullopt;
    p.payload.assign(buf + header, buf + n);
    return p;
}

std::vector<uint8_t> RtpPeer::ReceiveRtcp(std::chrono::milliseconds timeout) {
    uint8_t buf[2048];
    ssize_t n = ReceiveWithin(rtcp_, buf, sizeof buf, timeout);
    if (n <= 0) return {};
    return std::vector<uint8_t>(buf, buf + n);
}

void RtpPeer::SendRtp(int to_port, const RtpPacket& packet) {
    std::vector<uint8_t> buf(12);
    // 0x80 sets version 2 with no padding, no extension and no CSRCs, so the header is always 12
    // bytes.
    buf[0] = 0x80;
    buf[1] = static_cast<uint8_t>((packet.marker ? 0x80 : 0) | (packet.payload_type & 0x7F));
    buf[2] = static_cast<uint8_t>(packet.seq >> 8), buf[3] = static_cast<uint8_t>(packet.seq);
    for (int i = 0; i < 4; ++i) {
        buf[4 + i] = static_cast<uint8_t>(packet.timestamp >> (24 - 8 * i));
        buf[8 + i] = static_cast<uint8_t>(packet.ssrc >> (24 - 8 * i));
    }
    buf.insert(buf.end(), packet.payload.begin(), packet.payload.end());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(to_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(rtp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void RtpPeer::SendRtcp(int to_port, uint32_t ssrc) {
    // An empty receiver report: version 2, type 201, length 1 word after the header.
    const uint8_t rr[8] = {0x80,
                           201,
                           0,
                           1,
                           static_cast<uint8_t>(ssrc >> 24),
                           static_cast<uint8_t>(ssrc >> 16),
                           static_cast<uint8_t>(ssrc >> 8),
                           static_cast<uint8_t>(ssrc)};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(to_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(rtcp_, rr, sizeof rr, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The stream reads the end that Capture and FeedTone write to, and writes the end that the
// recorder reads; the other fields keep the defaults of media_params.
media_params LoopbackParams(int payload_type, const std::string& rtpmap, int remote_port,
                            const AudioPipes& pipes) {
    media_params p;
    p.remote_rtp_ip = "127.0.0.1";
    p.remote_rtp_port = remote_port;
    p.payload_type = payload_type;
    p.payload_rtpmap = rtpmap;
    p.capture_fd = pipes.capture_read();
    p.playback_fd = pipes.playback_write();
    return p;
}

// An RTCP length field counts 32-bit words minus one, so the next packet starts 4 * (length + 1)
// bytes on: the receiver report from SendRtcp has length 1 and advances 8. The loop ends when
// fewer than 4 bytes are left.
std::vector<int> RtcpTypes(const std::vector<uint8_t>& d) {
    std::vector<int> types;
    for (size_t off = 0; off + 4 <= d.size();) {
        types.push_back(d[off + 1]);
        off += 4 * (size_t(d[off + 2] << 8 | d[off + 3]) + 1);
    }
    return types;
}

}  // namespace telvaro::media::test
