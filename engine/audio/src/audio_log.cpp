/*
 * Sends sound log lines to a replaceable sink, or else to syslog or standard output. One mutex
 * guards the sink and serializes every line.
 */
#include "telvaro/engine/audio/audio_log.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace telvaro::audio {

namespace {
std::mutex gMutex;
LogSink gSink;
}  // namespace

void SetLogSink(LogSink sink) {
    std::lock_guard<std::mutex> guard(gMutex);
    gSink = std::move(sink);
}

void Log(LogTo to, const std::string& line) {
    // The lock stays held while the sink runs, so a sink that calls Log or SetLogSink would take
    // the same std::mutex again.
    std::lock_guard<std::mutex> guard(gMutex);
    if (gSink) {
        gSink(to, line);
        return;
    }
    if (to == LogTo::SystemLog) {
        syslog(LOG_WARNING, "%s", line.c_str());
    } else {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

}  // namespace telvaro::audio
