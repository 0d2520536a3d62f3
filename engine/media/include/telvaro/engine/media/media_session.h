// RTP media streams: one per running call, each with its own codec state, RTP session and media
// thread that runs a 20 ms tick between the audio pipes and the network.
#pragma once

#include <cstdint>
#include <string>

// A call record keeps its stream in its `rtp_session` field.
struct media_session;

// What a stream needs from the call's negotiated media and from the sound side.
struct media_params {
    std::string remote_rtp_ip;  // dotted IPv4 of the peer's audio
    int remote_rtp_port = 0;
    int payload_type = -1;       // 0 PCMU, 8 PCMA, 3 GSM, or the dynamic number of G726-32
    std::string payload_rtpmap;  // the rtpmap line when the payload was chosen by name
    int capture_fd = -1;         // read end of the capture pipe (non-blocking)
    int playback_fd = -1;        // write end of the playback pipe (non-blocking)
    bool send = true;            // false while the peer holds: no RTP goes out
    bool receive = true;         // false: what arrives is read and dropped
    // A call on hold: the stream keeps RTCP going but gives way to any other stream, and takes
    // the port back when no other runs.
    bool yields = false;
    // Silence goes out until the first captured frame (at most kLeadInTicks ticks), so the peer
    // hears the stream at once rather than after the sound device's start-up. Off for a muted
    // line, which sends nothing.
    bool lead_in = false;
};

constexpr int kLeadInTicks = 10;

// Starts a stream receiving on `local_rtp_port` and stores it in *session (a stream already
// there is stopped first; what it learnt of the same peer stays). All streams share the local
// port and the pipes, so one runs at a time: starting one parks the running one, except that a
// yielding stream parks itself while another runs. A parked stream still knows its peer: the
// running stream never takes that peer's packets and counts them as heard for the parked one.
// Returns 0; a stream whose RTP session could not be set up (logged) has no thread, and stopping
// it only frees it. -1 (logged, *session untouched) when the streams' module cannot be loaded.
int start_media_session(media_session** session, const media_params& params,
                        uint16_t local_rtp_port);

// Loads the streams' module ahead of a call's first stream (once it rings, or the peer answers
// our INVITE provisionally), so that the stream starts at once. Harmless when already loaded.
void prepare_media_sessions();

// Joins the media thread, sends an RTCP BYE, closes the RTP session and frees the stream;
// *session becomes null. Harmless on a null or already stopped stream. A parked yielding stream
// then takes the port.
void stop_media_session(media_session** session);

// True while the stream's media thread runs (it may have been stopped by another stream's start).
bool media_session_running(const media_session* session);

// Milliseconds since the peer was last heard (RTP or RTCP from it, also while parked), or since
// the stream started.
std::int64_t media_session_silent_ms(const media_session* session);
// Whether the peer has sent RTCP during this call: only then does its silence on hold mean it
// is gone.
bool media_session_peer_sends_rtcp(const media_session* session);
// Packets dropped because they came from neither the peer's described address nor the source
// latched for it (a source with the described IP at once, any other after several packets in a
// row), or came from another stream's peer.
std::uint64_t media_session_foreign_packets(const media_session* session);
