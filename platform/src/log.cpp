/*
 * Routes log lines from any thread to a replaceable sink, or to standard error when none is set.
 * Write filters by an atomic threshold, trims trailing line ends, turns control characters into
 * spaces and calls the output under gMutex. Capture installs a sink that collects Records, and
 * restores the earlier sink and threshold when destroyed. ProgramHost packs Enabled and Write into
 * a Host so a loaded module's lines take this same path.
 */
#include "telvaro/platform/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace telvaro::log {

namespace {

std::mutex gMutex;
Sink gSink;

// Only a TELVARO_LOG value of exactly "debug" lowers the start threshold; any other value, or
// none, gives Info.
Level StartThreshold() {
    const char* env = std::getenv("TELVARO_LOG");
    return env != nullptr && std::strcmp(env, "debug") == 0 ? Level::Debug : Level::Info;
}

std::atomic<Level>& ThresholdRef() {
    // The function-local static reads the environment on first use instead of during static
    // initialisation.
    static std::atomic<Level> threshold{StartThreshold()};
    return threshold;
}

void ToStandardError(const Record& r) {
    // One write per line so that lines from several threads do not interleave.
    std::string line;
    line.reserve(r.text.size() + 24);
    // The letter is picked by the level's integer value; value 2, for example, picks 'W'.
    line += "DIWE"[static_cast<int>(r.level)];
    line += ' ';
    line += CategoryName(r.category);
    line += ": ";
    line += r.text;
    line += '\n';
    // Runs only inside Write, with gMutex held.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

const char* CategoryName(Category c) {
    switch (c) {
        case Category::Engine:
            return "engine";
        case Category::Sip:
            return "sip";
        case Category::Sdp:
            return "sdp";
        case Category::Media:
            return "media";
        case Category::Rtp:
            return "rtp";
        case Category::Audio:
            return "audio";
        case Category::Nat:
            return "nat";
        case Category::Net:
            return "net";
        case Category::Prefs:
            return "prefs";
        case Category::Web:
            return "web";
        case Category::Contacts:
            return "contacts";
        case Category::Maintenance:
            return "maintenance";
        case Category::Ui:
            return "ui";
    }
    return "?";
}

const char* LevelName(Level l) {
    switch (l) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Error:
            return "error";
    }
    return "?";
}

void SetThreshold(Level level) {
    ThresholdRef().store(level);
}

Level Threshold() {
    return ThresholdRef().load();
}

// A level passes when it is at or above the current threshold.
bool Enabled(Level level) {
    return level >= Threshold();
}

// Returns the sink it replaced so the caller can put it back, as Capture's destructor does.
Sink SetSink(Sink sink) {
    std::lock_guard<std::mutex> guard(gMutex);
    Sink previous = std::move(gSink);
    gSink = std::move(sink);
    return previous;
}

void Write(Level level, Category category, std::string_view text) {
    if (!Enabled(level)) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    Record r{level, category, std::string(text)};
    // Texts from the network must not start lines of their own.
    for (char& c : r.text) {
        // Tab is kept; "a\nb", for example, is logged as "a b".
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = ' ';
    }
    // The sink runs with gMutex held, so sinks run one at a time and a sink must not call Write
    // itself.
    std::lock_guard<std::mutex> guard(gMutex);
    if (gSink) {
        gSink(r);
    } else {
        ToStandardError(r);
    }
}

struct Capture::State {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

Capture::Capture(Level threshold)
    : state_(std::make_shared<State>()), previousThreshold_(Threshold()) {
    auto state = state_;
    // The lambda holds its own shared_ptr to State, so records stay valid for as long as the sink
    // object exists.
    previous_ = SetSink([state](const Record& r) {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->records.push_back(r);
    });
    SetThreshold(threshold);
}

// Undoes the constructor; nested Captures restore correctly only when destroyed in reverse order
// of creation.
Capture::~Capture() {
    SetThreshold(previousThreshold_);
    SetSink(std::move(previous_));
}

std::vector<Record> Capture::Records() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->records;
}

std::vector<std::string> Capture::Lines(Category c) const {
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> guard(state_->mutex);
    for (const Record& r : state_->records) {
        if (r.category == c) lines.push_back(r.text);
    }
    return lines;
}

void Capture::Clear() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->records.clear();
}

// The static Host stays valid for the program's life, so a module can keep the pointer it receives
// through UseHost.
const Host* ProgramHost() {
    static const Host host = {
        [](Level level) { return Enabled(level); },
        [](Level level, Category category, const char* text, size_t length) {
            Write(level, category, std::string_view(text, length));
        },
    };
    return &host;
}

}  // namespace telvaro::log
