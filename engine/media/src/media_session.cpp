#include "telvaro/engine/media/media_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <bctoolbox/logging.h>
#include <ortp/ortp.h>

#include "telvaro/engine/media/codec.h"
#include "telvaro/platform/log.h"

using telvaro::media::Codec;
using telvaro::media::kDecodeRoom;
using telvaro::media::kFrameSamples;

struct media_session {
    media_params params;
    uint16_t local_port = 0;
    std::unique_ptr<Codec> codec;
    RtpSession* rtp = nullptr;
    RtpProfile* profile = nullptr;
    OrtpEvQueue* events = nullptr;
    uint32_t own_ssrc = 0;
    uint32_t peer_ssrc = 0;
    bool have_peer = false;
    // The peer's address from its description, and the source its packets really come from
    // (latched from the first ones when it is not that address, as behind NAT).
    sockaddr_in described{};
    sockaddr_in latched{};
    bool have_latched = false;
    bool heard_described = false;
    std::atomic<std::int64_t> last_heard_ms{0};  // steady clock, last RTP or RTCP from the peer
    std::atomic<std::uint64_t> foreign{0};       // packets from other sources, dropped
    std::thread thread;
    std::atomic<bool> running{false};
};

namespace {

constexpr long kTickNs = 20'000'000;
// Behind by more than this, the tick restarts from now instead of sending a burst.
constexpr long kMaxLagNs = 200'000'000;
// Captured audio is buffered up to this many samples before reading pauses (80 ms).
constexpr int kReadAheadSamples = 640;
// Received packets played in one tick at the most (a second of 20 ms packets).
constexpr int kMaxPacketsPerTick = 50;

std::mutex g_streams_mutex;
media_session* g_running = nullptr;  // the one stream that owns the port and the pipes

__attribute__((format(printf, 3, 0))) void RtpLibraryLog(const char* domain, BctbxLogLevel level,
                                                         const char* format, va_list args) {
    using telvaro::log::Level;
    Level to = level >= BCTBX_LOG_ERROR     ? Level::Error
               : level >= BCTBX_LOG_WARNING ? Level::Warning
               : level >= BCTBX_LOG_MESSAGE ? Level::Info
                                            : Level::Debug;
    if (!telvaro::log::Enabled(to)) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    telvaro::log::Format(to, telvaro::log::Category::Rtp, "%s: %s", domain ? domain : "bctbx",
                         text);
}

void InitRtpLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        bctbx_set_log_handler(RtpLibraryLog);
        ortp_init();
        bctbx_set_log_level("ortp", BCTBX_LOG_ERROR);
    });
}

PayloadType* ProfilePayload(int payload_type) {
    switch (payload_type) {
        case 0:
            return &payload_type_pcmu8000;
        case 8:
            return &payload_type_pcma8000;
        case 3:
            return &payload_type_gsm;
        default:
            return &payload_type_g726_32;
    }
}

std::int64_t SteadyMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b, bool with_port) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && (!with_port || a.sin_port == b.sin_port);
}

// Whether a packet from `from` belongs to this call: from the described address (RTCP one port
// up), or from the source latched when the peer's first packet came from elsewhere. Anyone else
// (another line's peer on our shared port, or someone injecting audio) is dropped and counted.
bool FromPeer(media_session* s, const sockaddr_storage& from, socklen_t len, bool rtcp) {
    if (len < static_cast<socklen_t>(sizeof(sockaddr_in)) || from.ss_family != AF_INET)
        return len == 0;  // no address known: nothing to judge by
    sockaddr_in src{};
    std::memcpy(&src, &from, sizeof src);
    sockaddr_in want = s->described;
    if (rtcp) want.sin_port = htons(static_cast<uint16_t>(ntohs(want.sin_port) + 1));
    if (SameAddress(src, want, true)) {
        s->heard_described = true;
        return true;
    }
    if (s->heard_described) {
        // The peer sends from where it said: nobody else is latched.
    } else if (s->have_latched) {
        // RTCP of a latched peer comes from its own port, not necessarily one above.
        if (SameAddress(src, s->latched, !rtcp)) return true;
    } else if (!rtcp) {
        s->latched = src;
        s->have_latched = true;
        return true;
    }
    s->foreign.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Sits on the session's RTP and RTCP transports, where each received datagram still carries
// its source address, and drops what does not come from the peer.
struct SourceFilter {
    media_session* s;
    bool rtcp;
};

int FilterOnReceive(RtpTransportModifier* t, mblk_t* msg) {
    auto* f = static_cast<SourceFilter*>(t->data);
    if (!FromPeer(f->s, msg->net_addr, msg->net_addrlen, f->rtcp)) return 0;
    f->s->last_heard_ms.store(SteadyMs(), std::memory_order_relaxed);
    return static_cast<int>(msgdsize(msg));
}

int FilterOnSend(RtpTransportModifier*, mblk_t* msg) {
    return static_cast<int>(msgdsize(msg));
}

void FilterDestroy(RtpTransportModifier* t) {
    delete static_cast<SourceFilter*>(t->data);
    delete t;
}

void AddSourceFilter(media_session* s, RtpTransport* transport, bool rtcp) {
    if (transport == nullptr) return;
    auto* t = new RtpTransportModifier{};
    t->data = new SourceFilter{s, rtcp};
    t->t_process_on_send = FilterOnSend;
    t->t_process_on_receive = FilterOnReceive;
    t->t_destroy = FilterDestroy;
    meta_rtp_transport_append_modifier(transport, t);
}

bool CreateRtp(media_session* s) {
    const media_params& p = s->params;
    in_addr addr{};
    if (inet_pton(AF_INET, p.remote_rtp_ip.c_str(), &addr) != 1 || p.remote_rtp_port < 1 ||
        p.remote_rtp_port > 65534 || p.payload_type < 0 || p.payload_type > 127) {
        return false;
    }
    RtpSession* rtp = rtp_session_new(RTP_SESSION_SENDRECV);
    if (!rtp) return false;
    s->rtp = rtp;
    s->profile = rtp_profile_new("telvaro");
    rtp_profile_set_payload(s->profile, p.payload_type, ProfilePayload(p.payload_type));
    rtp_session_set_profile(rtp, s->profile);
    rtp_session_set_scheduling_mode(rtp, 0);
    rtp_session_set_blocking_mode(rtp, 0);
    // Packets are played as they come: no jitter buffer, and a peer that changes its SSRC is
    // heard at once.
    rtp_session_enable_jitter_buffer(rtp, FALSE);
    rtp_session_set_ssrc_changed_threshold(rtp, 0);
    if (rtp_session_set_local_addr(rtp, "0.0.0.0", s->local_port, s->local_port + 1) < 0 ||
        rtp_session_set_remote_addr_and_port(rtp, p.remote_rtp_ip.c_str(), p.remote_rtp_port,
                                             p.remote_rtp_port + 1) < 0) {
        return false;
    }
    s->described.sin_family = AF_INET;
    s->described.sin_addr = addr;
    s->described.sin_port = htons(static_cast<uint16_t>(p.remote_rtp_port));
    rtp_session_set_payload_type(rtp, p.payload_type);
    auto bandwidth = telvaro::media::SessionBandwidth(p.payload_type, p.payload_rtpmap);
    rtp_session_set_target_upload_bandwidth(rtp, static_cast<int>(bandwidth * 8));
    rtp_session_set_source_description(rtp, "telvaro", "aa", nullptr, "aa", nullptr, "aa", nullptr);
    RtpTransport* rtp_transport = nullptr;
    RtpTransport* rtcp_transport = nullptr;
    rtp_session_get_transports(rtp, &rtp_transport, &rtcp_transport);
    AddSourceFilter(s, rtp_transport, false);
    AddSourceFilter(s, rtcp_transport, true);
    s->events = ortp_ev_queue_new();
    rtp_session_register_event_queue(rtp, s->events);
    s->own_ssrc = rtp_session_get_send_ssrc(rtp);
    return true;
}

void DestroyRtp(media_session* s) {
    if (!s->rtp) return;
    if (s->events) {
        rtp_session_unregister_event_queue(s->rtp, s->events);
        ortp_ev_queue_destroy(s->events);
        s->events = nullptr;
    }
    rtp_session_destroy(s->rtp);
    s->rtp = nullptr;
    if (s->profile) rtp_profile_destroy(s->profile);
    s->profile = nullptr;
}

// Stops the thread and the RTP session; the object stays for its owner to free.
void Halt(media_session* s) {
    s->running.store(false, std::memory_order_release);
    if (s->thread.joinable()) s->thread.join();
    if (s->rtp) rtp_session_bye(s->rtp, "");
    DestroyRtp(s);
    s->codec.reset();
}

const char* SdesName(rtcp_sdes_type_t type) {
    static const char* const kNames[] = {"END", "CNAME", "NAME", "EMAIL", "PHONE",
                                         "LOC", "TOOL",  "NOTE", "PRIV"};
    return type >= 0 && type <= 8 ? kNames[type] : "UNKNOWN";
}

void OnSdesItem(void*, uint32_t ssrc, rtcp_sdes_type_t type, const char* content, uint8_t len) {
    using telvaro::log::Category;
    using telvaro::log::Level;
    if (type > 9) {
        telvaro::log::Format(Level::Debug, Category::Media, "boo! invalud sdes field %d",
                             static_cast<int>(type));
        return;
    }
    if (type == RTCP_SDES_PRIV) {
        telvaro::log::Format(Level::Debug, Category::Media,
                             "SSRC 0x%08x reported SDES type %s - don't know how to display.", ssrc,
                             SdesName(type));
    } else {
        telvaro::log::Format(Level::Debug, Category::Media,
                             "SSRC 0x%08x reported SDES type %s - %.*s", ssrc, SdesName(type),
                             content ? static_cast<int>(len) : 0, content ? content : "");
    }
}

// Diagnostics only: what the peer's RTCP says about its sources.
void rtp_event_callback(media_session* s) {
    while (OrtpEvent* ev = ortp_ev_queue_get(s->events)) {
        if (ortp_event_get_type(ev) == ORTP_EVENT_RTCP_PACKET_RECEIVED) {
            mblk_t* m = ortp_event_get_data(ev)->packet;
            if (m) {
                do {
                    uint32_t ssrc = 0;
                    if (rtcp_is_SDES(m)) {
                        rtcp_sdes_parse(m, OnSdesItem, nullptr);
                    } else if (rtcp_is_BYE(m) && rtcp_BYE_get_ssrc(m, 0, &ssrc)) {
                        telvaro::log::Format(telvaro::log::Level::Info,
                                             telvaro::log::Category::Media,
                                             "Source deleted, SSRC = 0x%08x", ssrc);
                    }
                } while (rtcp_next_packet(m));
            }
        }
        ortp_event_destroy(ev);
    }
}

// Plays one received packet when it carries the negotiated payload: telephone events, comfort
// noise and anything else a peer sends are not audio for this stream's decoder.
void rtp_receive_packet(media_session* s, mblk_t* m) {
    uint32_t ssrc = rtp_get_ssrc(m);
    if (ssrc == s->own_ssrc) return;
    if (!s->have_peer || ssrc != s->peer_ssrc) {
        telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Media,
                             "New source created, SSRC = 0x%08x", ssrc);
        s->have_peer = true;
        s->peer_ssrc = ssrc;
    }
    if (static_cast<int>(rtp_get_payload_type(m)) != s->params.payload_type) return;
    const int fd = s->params.playback_fd;
    if (fd < 0) return;
    unsigned char* payload = nullptr;
    int len = rtp_get_payload(m, &payload);
    if (len <= 0 || !payload) return;
    int16_t pcm[kDecodeRoom];
    const int chunk = s->codec->MaxChunk();
    for (int off = 0; off < len; off += chunk) {
        int n = s->codec->Decode(payload + off, len - off < chunk ? len - off : chunk, pcm);
        // A full pipe loses the audio: the player is behind and must not be blocked on.
        if (n > 0 && write(fd, pcm, static_cast<size_t>(n) * sizeof pcm[0]) < 0) break;
    }
}

// Audio captured before the stream started is stale: drop it.
void DrainCapture(int fd) {
    if (fd < 0) return;
    char scrap[4096];
    for (int i = 0; i < 1024 && read(fd, scrap, sizeof scrap) > 0; ++i) {
    }
}

void AddNs(timespec& t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1'000'000'000) {
        t.tv_nsec -= 1'000'000'000;
        ++t.tv_sec;
    }
}

long DiffNs(const timespec& a, const timespec& b) {
    return (a.tv_sec - b.tv_sec) * 1'000'000'000L + (a.tv_nsec - b.tv_nsec);
}

void media_thread_main(media_session* s) {
    pthread_setname_np(pthread_self(), "telvaro-media");
    const int capture = s->params.capture_fd;
    // GSM reads further ahead, as the capture side delivers it in larger pieces.
    const int read_bytes = s->params.payload_type == 3 ? 1280 : 640;
    telvaro::log::Format(telvaro::log::Level::Info, telvaro::log::Category::Media,
                         "Sending and listening to %s port %d (local SSRC = 0x%08x)",
                         s->params.remote_rtp_ip.c_str(), static_cast<int>(s->local_port),
                         s->own_ssrc);

    uint8_t buffered[kReadAheadSamples * 2 + 1280 + 2];  // captured bytes not yet sent
    int have = 0;
    uint8_t packet[kFrameSamples];
    int16_t frame[kFrameSamples];
    uint32_t timestamp = kFrameSamples;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);

    while (s->running.load(std::memory_order_acquire)) {
        rtp_session_rtcp_process_send(s->rtp);
        if (have / 2 < kReadAheadSamples && capture >= 0) {
            ssize_t k = read(capture, buffered + have, static_cast<size_t>(read_bytes));
            if (k > 0) have += static_cast<int>(k);
        }
        if (have >= kFrameSamples * 2) {
            std::memcpy(frame, buffered, sizeof frame);
            have -= kFrameSamples * 2;
            std::memmove(buffered, buffered + kFrameSamples * 2, static_cast<size_t>(have));
            int len = s->params.send ? s->codec->Encode(frame, packet) : 0;
            if (len > 0) {
                mblk_t* m = rtp_session_create_packet(s->rtp, RTP_FIXED_HEADER_SIZE, packet,
                                                      static_cast<size_t>(len));
                rtp_session_sendm_with_ts(s->rtp, m, timestamp);
            }
        }
        // Bounded, so that a flood of packets cannot stall sending.
        for (int i = 0; i < kMaxPacketsPerTick; ++i) {
            mblk_t* m = rtp_session_recvm_with_ts(s->rtp, timestamp);
            if (!m) break;
            if (s->params.receive) rtp_receive_packet(s, m);
            freemsg(m);
        }
        rtp_event_callback(s);

        // An absolute deadline keeps the tick at 20 ms on average, whatever each tick costs.
        AddNs(deadline, kTickNs);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (DiffNs(now, deadline) > kMaxLagNs) deadline = now;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        timestamp += kFrameSamples;
    }
}

}  // namespace

int start_media_session(media_session** session, const media_params& params,
                        uint16_t local_rtp_port) {
    if (!session) return -1;
    stop_media_session(session);
    {
        std::lock_guard<std::mutex> lock(g_streams_mutex);
        if (g_running) Halt(g_running);
        g_running = nullptr;
    }
    auto* s = new media_session;
    *session = s;
    s->params = params;
    s->local_port = local_rtp_port;
    s->last_heard_ms.store(SteadyMs(), std::memory_order_relaxed);
    InitRtpLibrary();
    if (!CreateRtp(s)) {
        telvaro::log::Format(telvaro::log::Level::Error, telvaro::log::Category::Media,
                             "Could not initialize session for %s port %d",
                             params.remote_rtp_ip.c_str(), params.remote_rtp_port);
        DestroyRtp(s);
        return 0;
    }
    s->codec = telvaro::media::MakeCodec(params.payload_type, params.payload_rtpmap);
    if (!s->codec) {
        telvaro::log::Format(telvaro::log::Level::Error, telvaro::log::Category::Media,
                             "No codec for payload type %d", params.payload_type);
        return 0;
    }
    DrainCapture(params.capture_fd);
    s->running.store(true, std::memory_order_release);
    try {
        s->thread = std::thread(media_thread_main, s);
    } catch (const std::system_error& e) {
        telvaro::log::Format(telvaro::log::Level::Error, telvaro::log::Category::Media,
                             "Could not start the media thread: %s", e.what());
        s->running.store(false, std::memory_order_release);
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    g_running = s;
    return 0;
}

void stop_media_session(media_session** session) {
    if (!session || !*session) return;
    media_session* s = *session;
    {
        std::lock_guard<std::mutex> lock(g_streams_mutex);
        Halt(s);
        if (g_running == s) g_running = nullptr;
    }
    delete s;
    *session = nullptr;
}

std::int64_t media_session_silent_ms(const media_session* session) {
    if (!session) return 0;
    return SteadyMs() - session->last_heard_ms.load(std::memory_order_relaxed);
}

std::uint64_t media_session_foreign_packets(const media_session* session) {
    return session ? session->foreign.load(std::memory_order_relaxed) : 0;
}

bool media_session_running(const media_session* session) {
    return session && session->running.load(std::memory_order_acquire);
}
