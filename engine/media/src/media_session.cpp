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
#include <vector>

#include <bctoolbox/logging.h>
#include <ortp/ortp.h>

#include "telvaro/engine/media/codec.h"
#include "telvaro/platform/log.h"

using telvaro::media::Codec;
using telvaro::media::kDecodeRoom;
using telvaro::media::kFrameSamples;

// What is known of a call's peer: where its packets really come from and when it was last heard.
// Guarded by g_book_mutex: the running stream's thread updates every stream's share.
struct PeerState {
    // The peer's address from its description, and the source its packets really come from
    // (latched when it is not that address, as behind NAT).
    sockaddr_in described{};
    sockaddr_in latched{};
    bool have_latched = false;
    bool heard_described = false;
    sockaddr_in latched_rtcp{};
    bool have_latched_rtcp = false;
    bool heard_rtcp = false;
    // A source that may replace the latched one: it has sent `run` packets in a row.
    sockaddr_in candidate{};
    int run = 0;
    std::int64_t last_latched_ms = 0;  // last packet from the latched source
    std::int64_t last_heard_ms = 0;    // steady clock, last RTP or RTCP from the peer
};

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
    PeerState peer;
    std::atomic<std::uint64_t> foreign{0};  // packets from other sources, dropped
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

// Every stream not yet stopped by its owner: the running one, and those it parked (a call on
// hold, or one whose stream another call took). They all share one port, so the running stream
// sees their peers' packets too. Changed under both mutexes, in this order.
std::mutex g_streams_mutex;
media_session* g_running = nullptr;  // the one stream that owns the port and the pipes
std::vector<media_session*> g_streams;
// The peers of all streams; the running stream's thread takes it for each received datagram.
std::mutex g_book_mutex;
// Packets in a row from a new source, with none from the current one, before it is latched.
constexpr int kLatchRun = 5;
// ... and that long without a packet from the latched source before another replaces it.
constexpr std::int64_t kLatchQuietMs = 300;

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

sockaddr_in PortUp(sockaddr_in a) {
    a.sin_port = htons(static_cast<uint16_t>(ntohs(a.sin_port) + 1));
    return a;
}

// Whether `src` is where this peer's RTP (or RTCP) has come from or was described to come from.
bool IsPeerSource(const PeerState& p, const sockaddr_in& src, bool rtcp) {
    if (p.described.sin_family != AF_INET) return false;
    if (!rtcp) {
        return SameAddress(src, p.described, true) ||
               (p.have_latched && SameAddress(src, p.latched, true));
    }
    return SameAddress(src, PortUp(p.described), true) ||
           (p.have_latched_rtcp && SameAddress(src, p.latched_rtcp, true)) ||
           (p.have_latched && SameAddress(src, PortUp(p.latched), true));
}

// Another line's peer on our shared port: heard for that line, never latched for this one.
bool CreditOtherStream(const media_session* s, const sockaddr_in& src, bool rtcp,
                       std::int64_t now) {
    for (media_session* other : g_streams) {
        if (other == s || !IsPeerSource(other->peer, src, rtcp)) continue;
        other->peer.last_heard_ms = now;
        if (rtcp) other->peer.heard_rtcp = true;
        return true;
    }
    return false;
}

// Whether a packet from `src` belongs to this call. The described address always counts. A peer
// behind NAT sends from elsewhere: a source with the described IP is latched at once, any other
// only after kLatchRun packets in a row while the source latched before is quiet, so that
// injected packets, first or in between, do not take the call. RTCP counts from the
// described or latched peer's RTCP port, or from the first RTCP port its IP used.
bool FromPeer(media_session* s, const sockaddr_in& src, bool rtcp, std::int64_t now) {
    PeerState& p = s->peer;
    const bool accepted = [&] {
        if (rtcp) {
            const bool known = IsPeerSource(p, src, true);
            if (!known && CreditOtherStream(s, src, true, now)) return false;
            const bool peer_ip = SameAddress(src, p.described, false) ||
                                 (p.have_latched && SameAddress(src, p.latched, false));
            if (!known && (p.have_latched_rtcp || !peer_ip)) return false;
            // The first RTCP port of the peer is its only one from now on.
            if (!p.have_latched_rtcp) p.latched_rtcp = src;
            p.have_latched_rtcp = true;
            return true;
        }
        if (SameAddress(src, p.described, true)) {
            p.heard_described = true;
            p.run = 0;
            return true;
        }
        // The peer sends from where it said: nobody else is latched.
        if (CreditOtherStream(s, src, false, now) || p.heard_described) return false;
        if (p.have_latched && SameAddress(src, p.latched, true)) {
            p.run = 0;
            p.last_latched_ms = now;
            return true;
        }
        const bool described_ip = SameAddress(src, p.described, false);
        if (described_ip && !(p.have_latched && SameAddress(p.latched, p.described, false))) {
            p.run = kLatchRun;
            p.last_latched_ms = 0;
        } else if (p.run > 0 && SameAddress(src, p.candidate, true)) {
            ++p.run;
        } else {
            p.candidate = src;
            p.run = 1;
        }
        if (p.run < kLatchRun || (p.have_latched && now - p.last_latched_ms < kLatchQuietMs))
            return false;
        p.last_latched_ms = now;
        p.latched = src;
        p.have_latched = true;
        p.have_latched_rtcp = false;
        p.run = 0;
        return true;
    }();
    if (accepted) {
        p.last_heard_ms = now;
        if (rtcp) p.heard_rtcp = true;
    } else {
        s->foreign.fetch_add(1, std::memory_order_relaxed);
    }
    return accepted;
}

// Sits on the session's RTP and RTCP transports, where each received datagram still carries
// its source address, and drops what does not come from the peer.
struct SourceFilter {
    media_session* s;
    bool rtcp;
};

int FilterOnReceive(RtpTransportModifier* t, mblk_t* msg) {
    auto* f = static_cast<SourceFilter*>(t->data);
    const int size = static_cast<int>(msgdsize(msg));
    // No address known: nothing to judge by.
    if (msg->net_addrlen == 0) return size;
    if (msg->net_addrlen < static_cast<socklen_t>(sizeof(sockaddr_in)) ||
        msg->net_addr.ss_family != AF_INET) {
        f->s->foreign.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    sockaddr_in src{};
    std::memcpy(&src, &msg->net_addr, sizeof src);
    std::lock_guard<std::mutex> lock(g_book_mutex);
    return FromPeer(f->s, src, f->rtcp, SteadyMs()) ? size : 0;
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

// Stops the thread and the RTP session; the object stays for its owner to free. A stream only
// parked behind another says no RTCP BYE: its call goes on.
void Halt(media_session* s, bool bye = true) {
    s->running.store(false, std::memory_order_release);
    if (s->thread.joinable()) s->thread.join();
    if (s->rtp && bye) rtp_session_bye(s->rtp, "");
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

// oRTP reports only once packets have flowed; on hold none may, yet RTCP goes on in every
// direction (RFC 3264), or the peer takes the call for gone. An empty receiver report with our
// description then goes out at the usual interval.
constexpr std::int64_t kIdleReportMs = 5000;

void SendIdleReport(media_session* s, std::int64_t& last_ms) {
    const rtp_stats_t* stats = rtp_session_get_stats(s->rtp);
    const std::int64_t now = SteadyMs();
    if ((stats != nullptr && (stats->packet_sent > 0 || stats->packet_recv > 0)) ||
        (last_ms != 0 && now - last_ms < kIdleReportMs))
        return;
    last_ms = now;
    mblk_t* m = allocb(8, 0);
    const uint32_t ssrc = htonl(s->own_ssrc);
    const uint8_t head[4] = {0x80, 201, 0, 1};  // RR, no report blocks, one word after the header
    std::memcpy(m->b_wptr, head, sizeof head);
    std::memcpy(m->b_wptr + 4, &ssrc, 4);
    m->b_wptr += 8;
    if (mblk_t* sdes = rtp_session_create_rtcp_sdes_packet(s->rtp, TRUE)) concatb(m, sdes);
    rtp_session_rtcp_sendm_raw(s->rtp, m);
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

    std::int64_t idle_report_ms = 0;
    int lead_in = s->params.lead_in ? kLeadInTicks : 0;
    while (s->running.load(std::memory_order_acquire)) {
        rtp_session_rtcp_process_send(s->rtp);
        if (s->params.yields) SendIdleReport(s, idle_report_ms);
        if (have / 2 < kReadAheadSamples && capture >= 0) {
            ssize_t k = read(capture, buffered + have, static_cast<size_t>(read_bytes));
            if (k > 0) have += static_cast<int>(k);
        }
        if (have > 0) lead_in = 0;
        if (have >= kFrameSamples * 2 || lead_in > 0) {
            if (have >= kFrameSamples * 2) {
                std::memcpy(frame, buffered, sizeof frame);
                have -= kFrameSamples * 2;
                std::memmove(buffered, buffered + kFrameSamples * 2, static_cast<size_t>(have));
            } else {
                std::memset(frame, 0, sizeof frame);
                --lead_in;
            }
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

namespace {

// Binds the shared port and starts the thread (g_streams_mutex held; nothing else runs); false,
// logged, when the stream cannot run.
bool Run(media_session* s) {
    InitRtpLibrary();
    if (!CreateRtp(s)) {
        telvaro::log::Format(telvaro::log::Level::Error, telvaro::log::Category::Media,
                             "Could not initialize session for %s port %d",
                             s->params.remote_rtp_ip.c_str(), s->params.remote_rtp_port);
        DestroyRtp(s);
        return false;
    }
    s->codec = telvaro::media::MakeCodec(s->params.payload_type, s->params.payload_rtpmap);
    if (!s->codec) {
        telvaro::log::Format(telvaro::log::Level::Error, telvaro::log::Category::Media,
                             "No codec for payload type %d", s->params.payload_type);
        DestroyRtp(s);
        return false;
    }
    DrainCapture(s->params.capture_fd);
    s->running.store(true, std::memory_order_release);
    try {
        s->thread = std::thread(media_thread_main, s);
    } catch (const std::system_error& e) {
        telvaro::log::Format(telvaro::log::Level::Error, telvaro::log::Category::Media,
                             "Could not start the media thread: %s", e.what());
        s->running.store(false, std::memory_order_release);
        DestroyRtp(s);
        return false;
    }
    g_running = s;
    return true;
}

// The port is free again: a parked stream of a call on hold takes it, so that its RTCP goes on.
void ResumeParked() {
    for (media_session* s : g_streams)
        if (g_running == nullptr && s->params.yields && Run(s)) return;
}

void Forget(media_session* s) {
    Halt(s);
    if (g_running == s) g_running = nullptr;
    std::lock_guard<std::mutex> book(g_book_mutex);
    std::erase(g_streams, s);
}

}  // namespace

int start_media_session(media_session** session, const media_params& params,
                        uint16_t local_rtp_port) {
    if (!session) return -1;
    auto* s = new media_session;
    s->params = params;
    s->local_port = local_rtp_port;
    in_addr addr{};
    if (inet_pton(AF_INET, params.remote_rtp_ip.c_str(), &addr) == 1 &&
        params.remote_rtp_port >= 1 && params.remote_rtp_port <= 65534) {
        s->peer.described.sin_family = AF_INET;
        s->peer.described.sin_addr = addr;
        s->peer.described.sin_port = htons(static_cast<uint16_t>(params.remote_rtp_port));
    }
    s->peer.last_heard_ms = SteadyMs();
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    if (media_session* old = *session) {
        Forget(old);
        // The same peer again (a re-INVITE, a hold): where it sends from stays known; its
        // silence counts afresh, as after a hold nothing may have flowed for long.
        if (old->peer.described.sin_family == AF_INET &&
            SameAddress(old->peer.described, s->peer.described, true)) {
            s->peer = old->peer;
            s->peer.last_heard_ms = SteadyMs();
        }
        delete old;
    }
    {
        std::lock_guard<std::mutex> book(g_book_mutex);
        g_streams.push_back(s);
    }
    *session = s;
    if (params.yields && g_running != nullptr) return 0;
    if (g_running != nullptr) Halt(g_running, false);
    g_running = nullptr;
    if (!Run(s)) ResumeParked();
    return 0;
}

void stop_media_session(media_session** session) {
    if (!session || !*session) return;
    media_session* s = *session;
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    Forget(s);
    delete s;
    *session = nullptr;
    ResumeParked();
}

std::int64_t media_session_silent_ms(const media_session* session) {
    if (!session) return 0;
    std::lock_guard<std::mutex> book(g_book_mutex);
    return SteadyMs() - session->peer.last_heard_ms;
}

bool media_session_peer_sends_rtcp(const media_session* session) {
    if (!session) return false;
    std::lock_guard<std::mutex> book(g_book_mutex);
    return session->peer.heard_rtcp;
}

std::uint64_t media_session_foreign_packets(const media_session* session) {
    return session ? session->foreign.load(std::memory_order_relaxed) : 0;
}

bool media_session_running(const media_session* session) {
    return session && session->running.load(std::memory_order_acquire);
}
