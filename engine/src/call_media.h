// Binds a line record's negotiated media to an RTP stream of the media layer, fed by the audio
// pipes.
#pragma once

#include "telvaro/engine/sip/calltable.h"

// Starts the record's stream from its remote address, port and payload; 0 when it runs.
int start_call_media(call* rec, int local_rtp_port);
// Joins the record's stream and frees it; the caller has set media_state to -1.
void stop_call_media(call* rec);
