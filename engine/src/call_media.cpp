#include "call_media.h"

#include <mutex>
#include <set>

#include "telvaro/engine/audio/audio_pipes.h"
#include "telvaro/engine/media/media_session.h"
#include "telvaro/engine/phone.h"
#include "telvaro/engine/sip/sdp.h"

namespace {

std::mutex g_sounding_mutex;
std::set<const call*> g_sounding;  // records whose media holds the sound device's streams

// True when this use started the sound device's streams (see NPhone::UseSound).
bool UseSound(const call* rec, bool use) {
    {
        std::lock_guard lock(g_sounding_mutex);
        if (use ? !g_sounding.insert(rec).second : g_sounding.erase(rec) == 0) return false;
    }
    NPhone* phone = NPhone::SoundOwner();
    return phone != nullptr && phone->UseSound(use);
}

}  // namespace

int start_call_media(call* rec, int local_rtp_port) {
    if (rec == nullptr || local_rtp_port < 1 || local_rtp_port > 65535) return -1;
    media_params params;
    params.remote_rtp_ip = rec->remote_rtp_ip;
    params.remote_rtp_port = rec->remote_rtp_port;
    params.payload_type = rec->payload_type;
    params.payload_rtpmap = rec->payload_rtpmap;
    params.capture_fd = capture_pipe[0];
    params.playback_fd = playback_pipe[1];
    params.send = (rec->media_direction & SDP_SENDONLY) != 0;
    params.receive = (rec->media_direction & SDP_RECVONLY) != 0;
    // On hold the stream keeps RTCP going, so that a peer that vanishes is noticed; on our own
    // hold the peer hears nothing of us, whatever its answer allows.
    params.yields = rec->hold_mark != HOLD_NONE;
    if (rec->hold_mark == HOLD_BY_US) params.send = params.receive = false;
    // The streams start before the media's first tick, so its first frame is not lost; media that
    // neither sends nor receives (a call on hold both ways) leaves the sound server alone.
    // A device only now starting takes tens of milliseconds to its first frame; the peer hears
    // silence meanwhile instead of nothing.
    params.lead_in = UseSound(rec, params.send || params.receive) && params.send;
    auto* session = static_cast<media_session*>(rec->rtp_session);
    start_media_session(&session, params, static_cast<uint16_t>(local_rtp_port));
    rec->rtp_session = session;
    if (session == nullptr) UseSound(rec, false);
    return session != nullptr ? 0 : -1;
}

void stop_call_media(call* rec) {
    if (rec == nullptr) return;
    auto* session = static_cast<media_session*>(rec->rtp_session);
    stop_media_session(&session);
    rec->rtp_session = nullptr;
    UseSound(rec, false);
}
