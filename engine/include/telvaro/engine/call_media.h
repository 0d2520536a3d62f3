// Binds a line record's negotiated media to an RTP stream of the media layer.
#pragma once

#include "telvaro/engine/sip/calltable.h"

// The audio pipe ends the streams use (-1: none, the stream then carries no sound).
void call_media_set_pipes(int capture_read_fd, int playback_write_fd);

// Starts the record's stream from its remote address, port and payload; 0 when it runs.
int start_call_media(call* rec, int local_rtp_port);
// Joins the record's stream and frees it; the caller has set media_state to -1.
void stop_call_media(call* rec);
