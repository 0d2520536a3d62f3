// The one place diagnostics go. Every subsystem writes lines here with a level and its category;
// by default they go to standard error, one line each, led by the level's initial and the
// category ("W sip: ..."), and a test can take them instead. Standard output is left to the
// programs' own protocols.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace telvaro::log {

enum class Level { Debug, Info, Warning, Error };

enum class Category {
    Engine,       // the engine owner, the event loop and the call handlers
    Sip,          // the SIP stack (sipua) and the engine's SIP code
    Sdp,          // offers and answers
    Media,        // RTP sessions and codecs
    Rtp,          // oRTP and bctoolbox themselves
    Audio,        // sound devices and the tone player
    Nat,          // STUN
    Net,          // addresses and routes
    Prefs,        // preferences, settings and the keyring
    Web,          // the operator's and providers' web services
    Contacts,     // address book, call history, chat and peers
    Maintenance,  // crash reports, mail and upgrades
    Ui,           // windows, skins and the program's life cycle
};

const char* CategoryName(Category c);
const char* LevelName(Level l);

struct Record {
    Level level;
    Category category;
    std::string text;  // one line, without its newline
};

using Sink = std::function<void(const Record&)>;

// Lines below this level are dropped before they reach any sink. Info by default;
// TELVARO_LOG=debug in the environment starts at Debug.
void SetThreshold(Level level);
Level Threshold();
bool Enabled(Level level);

// Replaces where lines go and returns the previous sink; an empty sink restores standard error.
Sink SetSink(Sink sink);

// The text is taken as it is (never as a format); a trailing newline is dropped and other
// control characters (tabs apart) become blanks, so that one call is always one line.
void Write(Level level, Category category, std::string_view text);

// printf-style, for the fixed message texts. The format must be a literal in the source.
void Format(Level level, Category category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

inline void Debug(Category c, std::string_view text) {
    Write(Level::Debug, c, text);
}
inline void Info(Category c, std::string_view text) {
    Write(Level::Info, c, text);
}
inline void Warning(Category c, std::string_view text) {
    Write(Level::Warning, c, text);
}
inline void Error(Category c, std::string_view text) {
    Write(Level::Error, c, text);
}

// Collects every line while it lives (tests); restores the previous sink and threshold after.
class Capture {
  public:
    explicit Capture(Level threshold = Level::Debug);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> Records() const;
    // Lines of one category, as the default sink would show their text.
    std::vector<std::string> Lines(Category c) const;
    void Clear();

  private:
    struct State;
    std::shared_ptr<State> state_;
    Sink previous_;
    Level previousThreshold_;
};

// How a loadable module's lines reach the program that loaded it, under that program's threshold.
struct Host {
    bool (*enabled)(Level level);
    void (*write)(Level level, Category category, const char* text, size_t length);
};

// This program's log, for the modules it loads.
const Host* ProgramHost();

// In a module only (module_log.cpp): its lines go to `host` from now on, none before.
void UseHost(const Host* host);

}  // namespace telvaro::log
