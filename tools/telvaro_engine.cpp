// telvaro-engine: runs the telephony engine without a window. It registers the accounts it is
// given, prints every event and line change the engine session reports, and takes commands on
// stdin.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "telvaro/engine/audio/audio_device_list.h"
#include "telvaro/engine/call_events.h"
#include "telvaro/engine/phone.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/session/session_event.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/presence/presence.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/engine/sip/sdp.h"

namespace {

// How long quitting waits for registrars that do not answer the unregistration.
constexpr int kUnregisterCapMs = 3500;
// Time for the BYEs of the calls ended on quit to leave when no unregistration holds us back.
constexpr int kByeGraceMs = 300;

// Signals reach the event loop through this pipe: the handler may only write a byte.
int g_signal_pipe[2] = {-1, -1};

// Only write() is called, and errno is saved and restored, so code interrupted by the signal sees
// its own errno. With the pipe full, the write fails instead of blocking, and the byte already
// waiting still triggers the quit.
void OnSignal(int) {
    const int saved = errno;
    const char byte = 's';
    [[maybe_unused]] const ssize_t n = write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

// SIGINT, SIGTERM and SIGHUP end the engine as "quit" does; false when they cannot be caught.
bool CatchQuitSignals() {
    // Non-blocking ends keep the handler from stalling and let the drain loop stop once the pipe
    // is empty; O_CLOEXEC keeps the pipe out of programs the engine starts.
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART restarts interrupted slow system calls instead of failing them with EINTR.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(sig, &sa, nullptr) != 0) return false;
    return true;
}

// Indexed by event type; the static_assert below keeps its length equal to EXOSIP_EVENT_COUNT.
const char* const kEventNames[] = {
    "REGISTRATION_NEW",
    "REGISTRATION_SUCCESS",
    "REGISTRATION_FAILURE",
    "REGISTRATION_REFRESHED",
    "REGISTRATION_TERMINATED",
    "CALL_INVITE",
    "CALL_REINVITE",
    "CALL_NOANSWER",
    "CALL_PROCEEDING",
    "CALL_RINGING",
    "CALL_ANSWERED",
    "CALL_REDIRECTED",
    "CALL_REQUESTFAILURE",
    "CALL_SERVERFAILURE",
    "CALL_GLOBALFAILURE",
    "CALL_ACK",
    "CALL_CANCELLED",
    "CALL_TIMEOUT",
    "CALL_MESSAGE_NEW",
    "CALL_MESSAGE_PROCEEDING",
    "CALL_MESSAGE_ANSWERED",
    "CALL_MESSAGE_REDIRECTED",
    "CALL_MESSAGE_REQUESTFAILURE",
    "CALL_MESSAGE_SERVERFAILURE",
    "CALL_MESSAGE_GLOBALFAILURE",
    "CALL_CLOSED",
    "CALL_RELEASED",
    "MESSAGE_NEW",
    "MESSAGE_PROCEEDING",
    "MESSAGE_ANSWERED",
    "MESSAGE_REDIRECTED",
    "MESSAGE_REQUESTFAILURE",
    "MESSAGE_SERVERFAILURE",
    "MESSAGE_GLOBALFAILURE",
    "SUBSCRIPTION_UPDATE",
    "SUBSCRIPTION_CLOSED",
    "SUBSCRIPTION_NOANSWER",
    "SUBSCRIPTION_PROCEEDING",
    "SUBSCRIPTION_ANSWERED",
    "SUBSCRIPTION_REDIRECTED",
    "SUBSCRIPTION_REQUESTFAILURE",
    "SUBSCRIPTION_SERVERFAILURE",
    "SUBSCRIPTION_GLOBALFAILURE",
    "SUBSCRIPTION_NOTIFY",
    "SUBSCRIPTION_RELEASED",
    "IN_SUBSCRIPTION_NEW",
    "IN_SUBSCRIPTION_RELEASED",
};
static_assert(sizeof kEventNames / sizeof *kEventNames == EXOSIP_EVENT_COUNT);

// Indexed by line state; lineChanged uses it only for states from 0 to LINE_ON.
const char* const kLineStates[] = {"off", "active", "held", "ringing", "calling", "on"};

// Flushing after each line lets a reader on a pipe see each event at once.
void out(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Network text on one output line: control bytes and the backslash are written as \xNN, so a
// reader can take the text back and no peer can start a line of its own.
std::string printable(const char* text, size_t size) {
    // Example: CR LF becomes \x0d\x0a and a backslash becomes \x5c; bytes from 0x80 up pass
    // unchanged, so UTF-8 text stays readable.
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            s += "\\x";
            s += kHex[c >> 4];
            s += kHex[c & 0xf];
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

// "sip:user@host" or "user": the user part.
std::string user_of(const std::string& uri) {
    // "sip:100@host" gives "100" and "100" gives "100"; without '@', find returns npos and substr
    // keeps the whole string.
    std::string s = uri.rfind("sip:", 0) == 0 ? uri.substr(4) : uri;
    return s.substr(0, s.find('@'));
}

// Filled from the command line by main and applied in Driver::Start.
struct Options {
    std::vector<std::string> accounts;
    std::optional<int> codec;
    std::optional<std::string> rtp_port;
    std::string stun, capture, playback;
    std::map<std::string, int> timers;  // by option name: seconds, or the SIP port
};

// One stdin command: its name, its arguments and what it does, for "help" and --help.
struct CommandHelp {
    const char* usage;
    const char* what;
};
// Shared by the help command and --help, so both list the same commands.
const CommandHelp kCommands[] = {
    {"call NUMBER", "dial NUMBER at the first account's server on the first free line"},
    {"answer LINE", "answer the call ringing on LINE (1..5)"},
    {"hangup LINE", "end the call on LINE"},
    {"hold LINE", "put the call on LINE on hold"},
    {"resume LINE", "take the call on LINE off hold"},
    {"dtmf LINE DIGITS", "send DIGITS in the call on LINE"},
    {"message USER TEXT", "send TEXT as an instant message to USER"},
    {"subscribe USER", "watch USER's presence"},
    {"unsubscribe USER", "stop watching USER's presence"},
    {"help", "list these commands"},
    {"quit", "end the calls, unregister and exit (also at the end of input)"},
};

// Hands the event thread's events to the session, as the engine does for a window.
class SessionRelay : public NMainLooperDelegate {
  public:
    // Holds only a reference, so the Session must outlive the relay; Driver declares session_
    // before relay_.
    explicit SessionRelay(telvaro::engine::Session& session) : session_(session) {}
    void MLHandler(const QByteArray& event) override { session_.MLHandler(event); }
    void ManualRefresh(QByteArray& data) override { session_.ManualRefresh(data); }

  private:
    telvaro::engine::Session& session_;
};

// Owns the session and the phone, turns session signals into output lines and runs stdin commands.
// Quitting hangs up the calls, unregisters, waits for the registrars or a time cap, then exits the
// event loop.
class Driver : public QObject {
  public:
    explicit Driver(Options options) : options_(std::move(options)) {
        using telvaro::engine::Session;
        // Each connection has this as its context, so it is dropped when the Driver is destroyed.
        connect(&session_, &Session::eventReceived, this,
                [](const telvaro::engine::SessionEvent& e) { PrintEvent(e); });
        connect(&session_, &Session::registrationChanged, this, [](int id, int state) {
            if (state == REGISTRATION_REGISTERED) out("registered " + std::to_string(id));
            if (state == REGISTRATION_TERMINATED) out("unregistered " + std::to_string(id));
        });
        connect(&session_, &Session::messageReceived, this,
                [](const QByteArray& from, const QByteArray& body) {
                    out("message " + printable(from.constData(), from.size()) + " " +
                        printable(body.constData(), body.size()));
                });
        // States outside the name table print as the raw number.
        connect(&session_, &Session::lineChanged, this, [this](int line) {
            const int state = session_.ReportedLineState(line);
            const bool known = state >= 0 && state <= LINE_ON;
            out("line " + std::to_string(line) + " " +
                (known ? kLineStates[state] : std::to_string(state)));
        });
    }

    // Called once, before app.exec(). The codec and RTP port go into globals before NPhone is
    // made; the timers go in after it.
    void Start() {
        if (options_.codec) codec_preference = *options_.codec;
        if (options_.rtp_port) local_rtp_port_text = *options_.rtp_port;
        phone_ = std::make_unique<NPhone>();
        // After NPhone, which starts from a clean configuration.
        for (const auto& [name, sec] : options_.timers) {
            // The map is keyed by the option as typed, and --sip-port shares it even though it
            // holds a port.
            if (name == "--ring-timeout") engine_config.ring_timeout = sec;
            if (name == "--rtp-timeout") engine_config.rtp_timeout = sec;
            if (name == "--register-retry") engine_config.register_retry = sec;
            if (name == "--sip-port") engine_config.sip_port = sec;
        }
        // relay_ passes the event thread's events to session_.
        phone_->StartCommunication(&relay_, options_.stun);
        // The registrations go out first: the sound server is not needed for them.
        for (const std::string& a : options_.accounts) Register(a);
        // Device names of the sound server; their ids are what the engine keeps.
        phone_->StartSound(options_.capture.empty() ? 0 : AudioDeviceId(options_.capture),
                           options_.playback.empty() ? 0 : AudioDeviceId(options_.playback));
        // The notifier also fires at end of input, which ReadInput turns into a quit.
        stdin_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        connect(stdin_.get(), &QSocketNotifier::activated, this, [this] { ReadInput(); });
        // Only when CatchQuitSignals managed to make the pipe.
        if (g_signal_pipe[0] >= 0) {
            signals_ = std::make_unique<QSocketNotifier>(g_signal_pipe[0], QSocketNotifier::Read);
            connect(signals_.get(), &QSocketNotifier::activated, this, [this] {
                char buf[16];
                // Reads every pending byte so the notifier stops firing and several signals cause
                // one quit; Quit also ignores repeats.
                while (read(g_signal_pipe[0], buf, sizeof buf) > 0) {
                }
                Quit();
            });
        }
        // Each answer to an unregistration removes its identity; the last one ends a quit.
        connect(&session_, &telvaro::engine::Session::eventReceived, this, [this] {
            if (unregistering_ && sip_account_count() == 0) FinishSoon();
        });
    }

  private:
    // When e.line is not positive, line_before is printed instead.
    static void PrintEvent(const telvaro::engine::SessionEvent& e) {
        const int type = e.type;
        const char* name = type >= 0 && type < EXOSIP_EVENT_COUNT ? kEventNames[type] : "UNKNOWN";
        const int line = e.line > 0 ? e.line : e.line_before;
        out("event " + std::to_string(type) + " " + name + " line=" + std::to_string(line) +
            " cid=" + std::to_string(e.event.cid) + " did=" + std::to_string(e.event.did) +
            " status=" + std::to_string(e.status));
    }

    void Register(const std::string& spec) {
        // USER:PASSWORD@SERVER[:PORT]; the password may hold '@' and ':'.
        const size_t colon = spec.find(':');
        const size_t at = spec.rfind('@');
        // at < colon catches specs like "a@b:c", whose only '@' comes before the first ':'.
        if (colon == std::string::npos || at == std::string::npos || at < colon) {
            out("error bad account " + spec);
            return;
        }
        sip_account a;
        a.auth_user = a.user = spec.substr(0, colon);
        a.password = a.user_password = spec.substr(colon + 1, at - colon - 1);
        a.domain = spec.substr(at + 1);
        // The domain keeps any port, so the identity and the registrar carry it too.
        a.identity = "sip:" + a.user + "@" + a.domain;
        a.registrar = "sip:" + a.domain;
        // A negative id means the engine refused the account.
        const int id = sip_account_add(a);
        if (id < 0) {
            out("error bad account " + spec);
            return;
        }
        if (session_.RegisterAccount(id) < 0) out("error register " + std::to_string(id));
    }

    // read returns 0 at end of input and -1 on error; both stop input and quit. A partial line
    // waits in pending_ for its newline, and one cut off at end of input never runs.
    void ReadInput() {
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            stdin_->setEnabled(false);
            Quit();
            return;
        }
        pending_.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            // Lets CRLF input work.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            Command(line);
        }
    }

    // LINE is 1-based on input and 0-based in the call table, so "2" looks up index 1. Text stoi
    // cannot read, or a number outside 1..CALL_LINES, gives nullptr; stoi reads "2x" as 2.
    call* Line(const std::string& arg) {
        int n = 0;
        try {
            n = std::stoi(arg);
        } catch (...) {
            return nullptr;
        }
        return n >= 1 && n <= CALL_LINES ? find_call(FIND_CALL_BY_LINE, n - 1) : nullptr;
    }

    // rest is the text after the second word, without leading spaces: "message 100 hi there" gives
    // arg "100" and rest "hi there". A negative rc prints "error VERB ARG"; every command that
    // reaches the end then refreshes the line reports.
    void Command(const std::string& text) {
        std::istringstream in(text);
        std::string verb, arg;
        in >> verb >> arg;
        std::string rest;
        std::getline(in >> std::ws, rest);
        int rc = 0;
        if (verb.empty()) {
            return;
        } else if (verb == "call") {
            rc = Call(arg);
        } else if (verb == "answer") {
            call* c = Line(arg);
            rc = c != nullptr ? answer_call(call_index_of(c)) : -1;
        } else if (verb == "hangup") {
            call* c = Line(arg);
            rc = c != nullptr ? hangup_call(c->cid) : -1;
            // When the call has no last event recorded, its line is set off here directly.
            if (rc == 0 && c->last_event == 0) c->line_state = LINE_OFF;
        } else if (verb == "hold" || verb == "resume") {
            call* c = Line(arg);
            rc = c == nullptr ? -1 : verb == "hold" ? hold_call(c->cid) : resume_call(c->cid);
        } else if (verb == "dtmf") {
            call* c = Line(arg);
            // Each character of rest, spaces included, goes in its own send_dtmf_info call; their
            // results are not checked.
            if (c == nullptr || rest.empty()) rc = -1;
            for (char d : rest)
                if (c != nullptr) send_dtmf_info(c->did, d);
        } else if (verb == "message") {
            rc = send_instant_message(user_of(arg).c_str(), rest.c_str(), IM_TEXT);
        } else if (verb == "subscribe") {
            const int sid = subscribe_presence(user_of(arg).c_str());
            // Keyed by arg as typed, so unsubscribe must use the same spelling: "sip:100@h" and
            // "100" are separate entries.
            if (sid >= 0) subscriptions_[arg] = sid;
            rc = sid;
        } else if (verb == "unsubscribe") {
            auto it = subscriptions_.find(arg);
            rc = it != subscriptions_.end() ? 0 : -1;
            if (it != subscriptions_.end()) {
                presence_unsubscribe(it->second);
                subscriptions_.erase(it);
            }
        } else if (verb == "help") {
            for (const CommandHelp& c : kCommands)
                out("help " + std::string(c.usage) + " - " + c.what);
            return;
        } else if (verb == "quit") {
            Quit();
            return;
        } else {
            out("error unknown command " + verb);
            return;
        }
        if (rc < 0) out("error " + verb + " " + arg);
        session_.RefreshLines();
    }

    // Returns the call id, or a negative value. An empty number or no free line fails before any
    // line is claimed. The call always uses the domain of the account at position 0.
    int Call(const std::string& number) {
        const int index = first_free_line();
        if (index < 0 || number.empty() || claim_outgoing_line(index) != 0) return -1;
        const std::string domain = sip_account_get_domain(0, SIP_ACCOUNT_BY_POSITION);
        const int cid =
            place_call(number.c_str(), "", local_rtp_port_text.c_str(), nullptr, domain.c_str());
        if (cid < 0) {
            // The claimed line had no INVITE; give it back.
            reset_call_media(&call_table[index]);
            call_table[index].line_state = LINE_OFF;
        }
        return cid;
    }

    void Quit() {
        if (quitting_) return;
        quitting_ = true;
        bool ended = false;
        for (int i = 0; i < CALL_LINES; ++i) {
            // Only lines with a recorded event and a positive cid are hung up.
            if (call_table[i].last_event != 0 && call_table[i].cid > 0) {
                hangup_call(call_table[i].cid);
                ended = true;
            }
        }
        phone_->StopPlayingFile();
        // Waits for answers only when unregister_all_accounts returns 1 and accounts remain.
        // Otherwise it finishes at once, or after kByeGraceMs if a call was hung up.
        if (unregister_all_accounts() != 1 || sip_account_count() == 0) {
            if (ended)
                QTimer::singleShot(kByeGraceMs, this, [this] { Finish(); });
            else
                Finish();
            return;
        }
        // Only now: before, an event of a call we just ended would cut the BYEs' grace short.
        unregistering_ = true;
        // Caps the wait: Finish runs even if a registrar never answers, and it ignores a second
        // call.
        QTimer::singleShot(kUnregisterCapMs, this, [this] { Finish(); });
    }

    // Not from inside an event's delivery: the event thread waits for it to return.
    void FinishSoon() {
        // Queued, so Finish runs from the event loop after the current delivery has returned.
        QMetaObject::invokeMethod(
            this, [this] { Finish(); }, Qt::QueuedConnection);
    }

    void Finish() {
        if (finished_) return;
        finished_ = true;
        // The phone is destroyed inside the running loop, before exit is requested.
        phone_.reset();
        QCoreApplication::exit(0);
    }

    Options options_;
    telvaro::engine::Session session_;
    // Declared after session_, which it refers to; phone_ is declared later, so it is destroyed
    // before both.
    SessionRelay relay_{session_};
    std::unique_ptr<NPhone> phone_;
    std::unique_ptr<QSocketNotifier> stdin_;
    std::unique_ptr<QSocketNotifier> signals_;
    // Bytes from stdin after the last newline.
    std::string pending_;
    // Subscribe argument as typed, mapped to its presence subscription id.
    std::map<std::string, int> subscriptions_;
    bool quitting_ = false;
    bool unregistering_ = false;  // quitting waits for the registrars' answers
    bool finished_ = false;
};

void PrintOptions(FILE* to) {
    std::fputs(
        "usage: telvaro-engine [--account USER:PASSWORD@SERVER[:PORT]]... [--codec 1..4]\n"
        "       [--rtp-port N] [--stun HOST[:PORT]] [--capture-device NAME]\n"
        "       [--playback-device NAME] [--ring-timeout SEC] [--rtp-timeout SEC]\n"
        "       [--register-retry SEC] [--sip-port N]\n",
        to);
}

// Exit status 2 marks bad arguments.
int usage() {
    PrintOptions(stderr);
    return 2;
}

int help() {
    PrintOptions(stdout);
    std::fputs(
        "\nRegisters each account, prints every SIP event and line change on standard output and\n"
        "takes these commands on standard input, one a line:\n",
        stdout);
    for (const CommandHelp& c : kCommands) std::printf("  %-18s %s\n", c.usage, c.what);
    return 0;
}

}  // namespace

// Options come as option-value pairs; an unknown option or one without a value ends with usage.
// --help counts only where an option is expected: in "--stun --help", it is the value of --stun.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Telvaro");
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") return help();
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (opt == "--account") {
            options.accounts.push_back(value);
        } else if (opt == "--codec") {
            // Exactly one digit from 1 to 4.
            if (value.size() != 1 || value[0] < '1' || value[0] > '4') return usage();
            options.codec = value[0] - '0';
        } else if (opt == "--rtp-port") {
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            // Trailing text ("50x") and an empty value are rejected; an empty value parses as 0,
            // which is below the range.
            if (*end != '\0' || port < 1 || port > 65534) return usage();
            options.rtp_port = value;
        } else if (opt == "--stun") {
            options.stun = value;
        } else if (opt == "--capture-device") {
            options.capture = value;
        } else if (opt == "--playback-device") {
            options.playback = value;
        } else if (opt == "--ring-timeout" || opt == "--rtp-timeout" || opt == "--register-retry" ||
                   opt == "--sip-port") {
            char* end = nullptr;
            const long sec = std::strtol(value.c_str(), &end, 10);
            // Timers allow 1..86400 seconds and the SIP port 1..65535; an empty value parses as 0
            // and is rejected.
            if (*end != '\0' || sec < 1 || sec > (opt == "--sip-port" ? 65535 : 86400))
                return usage();
            options.timers[opt] = static_cast<int>(sec);
        } else {
            return usage();
        }
    }
    // The engine still runs without the signal pipe; then only "quit" or end of input quits it.
    if (!CatchQuitSignals()) std::fputs("telvaro-engine: signals cannot be caught\n", stderr);
    Driver driver(std::move(options));
    driver.Start();
    return app.exec();
}
