#include "call_media.h"

#include "telvaro/engine/audio/audio_pipes.h"
#include "telvaro/engine/media/media_session.h"
#include "telvaro/engine/sip/sdp.h"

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
    auto* session = static_cast<media_session*>(rec->rtp_session);
    start_media_session(&session, params, static_cast<uint16_t>(local_rtp_port));
    rec->rtp_session = session;
    return session != nullptr ? 0 : -1;
}

void stop_call_media(call* rec) {
    if (rec == nullptr) return;
    auto* session = static_cast<media_session*>(rec->rtp_session);
    stop_media_session(&session);
    rec->rtp_session = nullptr;
}
