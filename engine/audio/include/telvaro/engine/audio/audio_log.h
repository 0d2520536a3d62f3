// Where the sound code's technical diagnostics go: set-up and device failures to the system
// log, the tone player's errors to standard output. Never shown to the user.
#pragma once

#include <functional>
#include <string>

namespace telvaro::audio {

enum class LogTo { SystemLog, StandardOutput };

using LogSink = std::function<void(LogTo, const std::string& line)>;

// Replaces where lines go (tests collect them); an empty sink restores the default.
void SetLogSink(LogSink sink);

void Log(LogTo to, const std::string& line);

}  // namespace telvaro::audio
