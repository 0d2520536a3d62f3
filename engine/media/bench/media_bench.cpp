// CPU time of the media thread per minute of call, for each codec. A stream runs here with a
// 1 kHz tone fed in real time while a media_peer process talks back with a 600 Hz tone.
//   media_bench [SECONDS]   (default 60; run on loopback, e.g. inside `unshare --net`)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "media_testkit.h"
#include "telvaro/engine/media/media_session.h"
#include "telvaro/testkit/testkit.h"

namespace {

// Nanoseconds on CPU of this process's thread named `name` (-1 when there is none).
long long ThreadCpuNs(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        long long ns = -1;
        std::ifstream(task.path() / "schedstat") >> ns;
        return ns;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::string peer_tool =
        (std::filesystem::path(argv[0]).parent_path() / "media_peer").string();
    struct {
        const char* name;
        int type;
        const char* rtpmap;
    } const codecs[] = {{"PCMU", 0, ""},
                        {"PCMA", 8, ""},
                        {"GSM", 3, ""},
                        {"G726-32", 97, "a=rtpmap:97 G726-32/8000\r\n"}};
    std::printf("%-8s %14s %10s %16s\n", "codec", "CPU ms/minute", "CPU %", "heard s/minute");
    for (const auto& c : codecs) {
        using telvaro::media::test::FreeRtpPort;
        const int ours = FreeRtpPort(), theirs = FreeRtpPort();
        telvaro::media::test::AudioPipes pipes;
        pipes.StartRecording();
        media_params p = telvaro::media::test::LoopbackParams(c.type, c.rtpmap, theirs, pipes);
        media_session* session = nullptr;
        start_media_session(&session, p, static_cast<uint16_t>(ours));
        if (!media_session_running(session)) {
            std::fprintf(stderr, "%s: the stream did not start\n", c.name);
            return 1;
        }
        pipes.FeedTone(1000);
        telvaro::testkit::Process peer({peer_tool, std::to_string(theirs), std::to_string(ours),
                                        std::to_string(c.type), c.rtpmap, "600",
                                        std::to_string(seconds + 2), "/dev/null"});
        const long long start_ns = ThreadCpuNs("telvaro-media");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const long long used_ns = ThreadCpuNs("telvaro-media") - start_ns;
        const double heard = static_cast<double>(pipes.RecordedCount()) / 8000.0;
        pipes.StopFeeding();
        stop_media_session(&session);
        peer.stop();
        const double per_minute_ms = used_ns / 1e6 * 60.0 / seconds;
        std::printf("%-8s %14.1f %10.3f %16.2f\n", c.name, per_minute_ms, per_minute_ms / 600.0,
                    heard * 60.0 / seconds);
    }
    return 0;
}
