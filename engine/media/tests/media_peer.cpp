// The far end of a stream for tests and the benchmark: one media stream between its own audio
// pipes (a tone fed in real time, the playback recorded to a file of 16-bit samples).
//   media_peer LOCAL_PORT REMOTE_PORT PAYLOAD RTPMAP TONE_HZ SECONDS OUT_FILE
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "media_testkit.h"
#include "telvaro/engine/media/media_session.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fputs("usage: media_peer LOCAL REMOTE PAYLOAD RTPMAP HZ SECONDS OUT\n", stderr);
        return 2;
    }
    telvaro::media::test::AudioPipes pipes;
    media_params p = telvaro::media::test::LoopbackParams(std::atoi(argv[3]), argv[4],
                                                          std::atoi(argv[2]), pipes);
    pipes.StartRecording();
    media_session* session = nullptr;
    start_media_session(&session, p, static_cast<uint16_t>(std::atoi(argv[1])));
    if (!media_session_running(session)) return 1;
    pipes.FeedTone(std::atof(argv[5]));
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[6])));
    pipes.StopFeeding();
    stop_media_session(&session);
    auto recorded = pipes.Recorded();
    FILE* out = std::fopen(argv[7], "wb");
    if (!out) return 1;
    std::fwrite(recorded.data(), 2, recorded.size(), out);
    return std::fclose(out) == 0 ? 0 : 1;
}
