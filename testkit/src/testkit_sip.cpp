/*
 * Starts SIP programs for tests (the Kamailio proxy, SIPp, baresip and linphonec), each in its own
 * temporary folder, with its configuration written there and its output logged to files that the
 * test reads back. Each constructor writes files and starts the program as a Process. All but SIPp
 * then record in ready_ whether the program bound its UDP port within 10 s and is still running,
 * and each destructor ends the process. KamailioConfig and FilledScenario fill placeholders in
 * fixture files. Linphonec is driven through a FIFO on its stdin, and Expect reads its output in
 * order.
 */
#include "telvaro/testkit/testkit_sip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>

namespace telvaro::testkit {

namespace {

// The shared configuration with this run's port, password and expiry bounds filled in.
std::string KamailioConfig(int port, const std::string& password, int maxExpires) {
    // MIN_EXPIRES never exceeds MAX_EXPIRES: maxExpires 30 gives 30 for both, and 3600 gives 60
    // and 3600.
    const std::map<std::string, std::string> values = {
        {"DEBUG", "2"},
        {"CHILDREN", "1"},
        {"PORT", std::to_string(port)},
        {"REALM", "telvaro.test"},
        {"PASSWORD", password},
        {"MAX_EXPIRES", std::to_string(maxExpires)},
        {"MIN_EXPIRES", std::to_string(std::min(60, maxExpires))},
    };
    std::string text = ReadFile(SipFixture("kamailio.cfg.in"));
    std::string out;
    // Placeholders look like @NAME@. Each pass takes the next two @ signs from at.
    for (size_t at = 0;;) {
        const size_t open = text.find('@', at);
        const size_t close = open == std::string::npos ? open : text.find('@', open + 1);
        // No second @ remains (or no @ at all), so the rest is copied unchanged and the result
        // returned.
        if (close == std::string::npos) {
            out += text.substr(at);
            return out;
        }
        // Example: "sip:a@b and @PORT@" first reads the name "b and ", which is no key. That text
        // is copied up to the second @, the scan resumes there, and @PORT@ becomes the port.
        const auto it = values.find(text.substr(open + 1, close - open - 1));
        if (it == values.end()) {
            // Not a placeholder: keep the first '@' and look again from the second.
            out += text.substr(at, close - at);
            at = close;
            continue;
        }
        out += text.substr(at, open - at) + it->second;
        // Resumes after the closing @, so an inserted value is never scanned for placeholders.
        at = close + 1;
    }
}

}  // namespace

fs::path SipFixture(const std::string& name) {
    return fs::path(TELVARO_TESTKIT_SIP_DIR) / name;
}

fs::path FilledScenario(const fs::path& dir, const fs::path& scenario,
                        const std::vector<std::pair<std::string, std::string>>& values) {
    std::string text = ReadFile(scenario);
    std::string file = scenario.stem().string();
    for (const auto& [key, value] : values) {
        // Every [key] in the text is replaced, and each search starts again from the beginning, so
        // a value must not contain its own [key].
        for (size_t at; (at = text.find("[" + key + "]")) != std::string::npos;)
            text.replace(at, key.size() + 2, value);
        // The file name records each value up to its first space, so each set of values gets its
        // own file: uac.xml with CSEQ set to 3 becomes uac_CSEQ_3.xml.
        file += "_" + key + "_" + value.substr(0, value.find(' '));
    }
    const fs::path path = dir / (file + scenario.extension().string());
    // Overwrites any earlier file of the same name in dir.
    std::ofstream(path) << text;
    return path;
}

Kamailio::Kamailio(int port, const std::string& password, int maxExpires) : port_(port) {
    fs::path cfg = dir_ / "kamailio.cfg";
    std::ofstream(cfg) << KamailioConfig(port, password, maxExpires);
    Process::Options opt;
    // Runs inside its own folder, where -w and -P also place its working files and its pid file.
    opt.workDir = dir_.path();
    opt.logFile = dir_ / "kamailio.log";
    // -DD keeps the main process from daemonizing, so the Process can track and stop it. -E logs
    // to stderr, which goes to kamailio.log.
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"kamailio", "-f", cfg.string(), "-DD", "-E", "-w",
                                 dir_.path().string(), "-P", (dir_ / "kamailio.pid").string(), "-m",
                                 "32", "-M", "4"},
        opt);
    // The wait ends early if kamailio exits. It counts as ready only if the port is bound and the
    // process is still running, so a crash right after binding is a failure.
    ready_ = WaitFor([&] { return UdpPortBound(port_) || !proc_->running(); }, 10000ms) &&
             proc_->running();
}

Kamailio::~Kamailio() {
    proc_->stop();
}

std::string Kamailio::log() const {
    return ReadFile(dir_ / "kamailio.log");
}

Sipp::Sipp(const std::string& scenario, const std::string& target,
           const std::vector<std::string>& extraArgs, int timeoutSec)
    : port_(FreeUdpPort()) {
    std::vector<std::string> argv{"sipp"};
    // uac and uas name SIPp's built-in scenarios. Any other string is passed as a scenario file
    // path.
    if (scenario == "uac" || scenario == "uas") {
        argv.insert(argv.end(), {"-sn", scenario});
    } else {
        argv.insert(argv.end(), {"-sf", scenario});
    }
    // -timeout_error makes reaching the timeout an error exit, so wait() reports it as a non-zero
    // status.
    argv.insert(argv.end(), {"-i", "127.0.0.1", "-p", std::to_string(port_), "-nostdin", "-timeout",
                             std::to_string(timeoutSec) + "s", "-timeout_error", "-trace_msg",
                             "-message_file", (dir_ / "messages.log").string(), "-trace_err",
                             "-error_file", (dir_ / "errors.log").string()});
    bool hasM = false;
    for (const auto& a : extraArgs) hasM = hasM || a == "-m";
    // Unless extraArgs set -m, SIPp stops after one call. The caller's own -m is passed unchanged.
    if (!hasM) argv.insert(argv.end(), {"-m", "1"});
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // The target goes last, after all options.
    if (!target.empty()) argv.push_back(target);
    Process::Options opt;
    opt.workDir = dir_.path();
    opt.logFile = dir_ / "sipp.log";
    proc_ = std::make_unique<Process>(argv, opt);
    // Gives SIPp up to 5 s to bind its port or exit before the constructor returns.
    WaitFor([&] { return UdpPortBound(port_) || !proc_->running(); }, 5000ms);
}

Sipp::~Sipp() {
    proc_->stop();
}

int Sipp::wait(std::chrono::milliseconds timeout) {
    // -1 while SIPp is still running at the timeout. Otherwise its exit code, or 128 plus the
    // signal that ended it.
    return proc_->wait(timeout);
}

std::string Sipp::messages() const {
    return ReadFile(dir_ / "messages.log");
}

std::string Sipp::log() const {
    // sipp.log followed by errors.log.
    return ReadFile(dir_ / "sipp.log") + ReadFile(dir_ / "errors.log");
}

namespace {

// One second of a 440 Hz tone, 8 kHz mono 16-bit.
void WriteTone(const fs::path& file) {
    constexpr int kRate = 8000, kSamples = 8000;
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // RIFF size is the 36 header bytes after this field plus 16000 data bytes, so 16036. The
    // fields below are PCM format 1, one channel, 8000 Hz, 16000 bytes per second, 2-byte blocks
    // and 16 bits.
    u32(36 + kSamples * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(kSamples * 2);
    for (int i = 0; i < kSamples; ++i) {
        // Amplitude 8000 of 32767 is about a quarter of full scale. The int16_t cast keeps
        // negative samples in two's complement.
        u16(static_cast<uint16_t>(
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / kRate))));
    }
}

}  // namespace

Baresip::Baresip(int port, const std::string& user, const std::vector<std::string>& commands,
                 int lifetimeSec, const std::vector<std::string>& contacts)
    : port_(port) {
    std::string d = dir_.path().string();
    // Its own RTP ports, clear of the program's default and of other tests' phones.
    const int rtp = FreeRtpPortPair();
    WriteTone(dir_ / "tone.wav");
    // baresip sends tone.wav as its microphone and writes what it plays to played.wav. rtp_ports
    // spans ten ports from rtp, for example 20400-20409. contact.so is loaded only when contacts
    // are given.
    std::ofstream(dir_ / "config") << "poll_method epoll\n"
                                   << "sip_listen 127.0.0.1:" << port << "\n"
                                   << "net_interface 127.0.0.1\n"
                                   << "audio_player aufile," << d << "/played.wav\n"
                                   << "audio_source aufile," << d << "/tone.wav\n"
                                   << "audio_alert aufile," << d << "/alert.wav\n"
                                   << "audio_srate 8000\naudio_channels 1\n"
                                   << "rtp_ports " << rtp << "-" << rtp + 9 << "\n"
                                   << "module_path /usr/lib/baresip/modules\n"
                                   << "module g711.so\nmodule aufile.so\n"
                                   // What it hears goes to a file as well (*-dec.wav).
                                   << "module sndfile.so\nsnd_path " << d << "\n"
                                   << "module_app account.so\nmodule_app menu.so\n"
                                   << (contacts.empty() ? "" : "module_app contact.so\n");
    std::ofstream(dir_ / "accounts")
        << "<sip:" << user << "@127.0.0.1:" << port << ";transport=udp>;answermode=auto;regint=0\n";
    // The contacts file is always written, and it is empty when no contacts are given.
    std::ofstream book(dir_ / "contacts");
    for (const auto& c : contacts) book << c << "\n";
    book.close();
    // -s: every SIP message in the log, which is how a test sees what baresip received.
    std::vector<std::string> argv{"baresip", "-f", d, "-s", "-t", std::to_string(lifetimeSec)};
    // Each command goes in as its own -e pair, in the order given.
    for (const auto& c : commands) argv.insert(argv.end(), {"-e", c});
    Process::Options opt;
    opt.workDir = dir_.path();
    opt.logFile = dir_ / "baresip.log";
    proc_ = std::make_unique<Process>(argv, opt);
    // Ready needs the port bound within 10 s and the process still running.
    ready_ = WaitFor([&] { return UdpPortBound(port_) || !proc_->running(); }, 10000ms) &&
             proc_->running();
}

Baresip::~Baresip() {
    proc_->stop();
}

std::string Baresip::log() const {
    return ReadFile(dir_ / "baresip.log");
}

namespace {

// Every audio codec linphonec 5.1 knows: listed, so that none is turned on by default.
const char* const kLinphoneCodecs[] = {
    "opus/48000",        "speex/16000",       "speex/8000",        "PCMU/8000",
    "PCMA/8000",         "GSM/8000",          "G722/8000",         "G729/8000",
    "speex/32000",       "G726-16/8000",      "G726-24/8000",      "G726-32/8000",
    "G726-40/8000",      "AAL2-G726-16/8000", "AAL2-G726-24/8000", "AAL2-G726-32/8000",
    "AAL2-G726-40/8000", "iLBC/8000",         "L16/44100",         "BV16/8000",
};

}  // namespace

// rtp_ is an even port whose next port was also free, giving a pair for RTP and RTCP.
Linphonec::Linphonec(const Options& options) : port_(options.port), rtp_(FreeRtpPortPair()) {
    const std::string home = (dir_ / "home").string();
    // linphonec gets this folder as HOME, so its data directory is created beforehand.
    fs::create_directories(dir_ / "home/.local/share/linphone");
    std::ofstream rc(dir_ / "linphonerc");
    // Without a network-state monitor, since the namespace has no interface but loopback.
    rc << "[sip]\nauto_net_state_mon=0\nsip_port=" << port_
       << "\nsip_tcp_port=-1\nsip_tls_port=-1\nipv6=0\nbind_address=127.0.0.1\n"
       << "contact=sip:" << options.user << "@127.0.0.1\nguess_hostname=1\n"
       << "default_proxy=-1\n"
       << "register_only_when_network_is_up=0\nmedia_encryption=none\ninc_timeout=30\n"
       << "in_call_timeout=0\ndelayed_timeout=4\n"
       << "[net]\nmtu=0\n"
       << "[rtp]\naudio_rtp_port=" << rtp_ << "\nnortp_timeout=30\n"
       << "[sound]\nechocancellation=0\n"
       << "[misc]\nprefer_basic_chat_room=1\n"
       << "[video]\ndisplay=0\ncapture=0\nshow_local=0\n";
    int i = 0;
    // Every listed codec gets a section, enabled only when options.codecs names it exactly, rate
    // included. For example, {"PCMU/8000"} enables section 3 and leaves the other 19 off.
    for (const char* codec : kLinphoneCodecs) {
        const std::string c = codec;
        const size_t slash = c.find('/');
        bool on = false;
        for (const auto& wanted : options.codecs) on = on || wanted == c;
        // Split at the slash: "G726-16/8000" gives mime G726-16 and rate 8000.
        rc << "[audio_codec_" << i++ << "]\nmime=" << c.substr(0, slash)
           << "\nrate=" << c.substr(slash + 1) << "\nchannels=1\nenabled=" << (on ? 1 : 0) << "\n";
    }
    rc.close();
    // Read-write, so that opening does not wait for the child and the child's open finds a writer.
    const fs::path fifo = dir_ / "stdin";
    mkfifo(fifo.c_str(), 0600);
    // This descriptor stays open until the destructor, so linphonec never reads end of input
    // between commands.
    stdin_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<std::string> argv{"linphonec", "-c", (dir_ / "linphonerc").string(), "-d",
                                  "6",         "-l", (dir_ / "sip.log").string()};
    // -a answers incoming calls automatically.
    if (options.autoAnswer) argv.push_back("-a");
    Process::Options opt;
    opt.workDir = dir_.path();
    opt.logFile = dir_ / "output.log";
    opt.stdinFile = fifo;
    // Points linphonec's sound at a socket path in its own folder where no server listens, so it
    // stays off the test's PulseAudio.
    opt.env = {{"HOME", home}, {"PULSE_SERVER", "unix:" + (dir_ / "no-pulse").string()}};
    proc_ = std::make_unique<Process>(argv, opt);
    // Ready needs the port bound within 10 s and the process still running.
    ready_ = WaitFor([&] { return UdpPortBound(port_) || !proc_->running(); }, 10000ms) &&
             proc_->running();
}

Linphonec::~Linphonec() {
    // Asks linphonec to quit first, then gives it 3 s before stop() ends its process group.
    if (proc_->running()) Send("quit");
    if (proc_->wait(3000ms) < 0) proc_->stop();
    // The FIFO's writer is closed only after the process is gone.
    if (stdin_ >= 0) close(stdin_);
}

void Linphonec::Send(const std::string& command) {
    const std::string line = command + "\n";
    // A short or failed write is only reported on stderr, and the command may be lost.
    if (write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::perror("linphonec stdin");
}

bool Linphonec::Expect(const std::string& text, std::chrono::milliseconds timeout) {
    size_t found = std::string::npos;
    WaitFor(
        [&] {
            // Each poll rereads the whole log and searches from cursor_, once every 20 ms through
            // WaitFor.
            found = output().find(text, cursor_);
            return found != std::string::npos;
        },
        timeout);
    if (found == std::string::npos) return false;
    // The cursor moves past the match, so successive Expect calls must find their texts in the
    // order they appear. One appearance of a text satisfies only one call.
    cursor_ = found + text.size();
    return true;
}

std::string Linphonec::output() const {
    // Holds both stdout and stderr, because Process sends both to the log file.
    return ReadFile(dir_ / "output.log");
}

std::string Linphonec::sipLog() const {
    return ReadFile(dir_ / "sip.log");
}

}  // namespace telvaro::testkit
