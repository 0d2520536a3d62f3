#include "telvaro/testkit/testkit_sip.h"

#include <cmath>
#include <cstdint>
#include <fstream>

namespace telvaro::testkit {

namespace {

std::string KamailioConfig(int port, const std::string& password) {
    std::string p = std::to_string(port);
    return R"(#!KAMAILIO
debug=2
log_stderror=yes
fork=yes
# One worker relays requests in the order they came (an ACK never overtaken by its BYE).
children=1
auto_aliases=no
dns=no
rev_dns=no
use_dns_cache=off
dns_try_ipv6=no
listen=udp:127.0.0.1:)" +
           p + R"(
alias="127.0.0.1:)" +
           p + R"("
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "kex.so"
loadmodule "corex.so"
loadmodule "tm.so"
loadmodule "tmx.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "sanity.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "auth.so"
modparam("usrloc", "db_mode", 0)
modparam("registrar", "default_expires", 1800)
modparam("registrar", "max_expires", 3600)
modparam("rr", "append_fromtag", 1)
request_route {
    if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
    xlog("L_INFO", "$rm from $si:$sp ruri=$ru\n");
    if (is_method("OPTIONS") && uri == myself && $rU == $null) { sl_send_reply("200", "OK"); exit; }
    if (is_method("REGISTER")) {
        if (!pv_www_authenticate("telvaro.test", ")" +
           password + R"(", "0")) {
            www_challenge("telvaro.test", "1");
            exit;
        }
        consume_credentials();
        append_to_reply("Service-Route: <sip:127.0.0.1:)" +
           p + R"(;lr>\r\n");
        if (!save("location")) sl_reply_error();
        exit;
    }
    if (has_totag()) {
        if (loose_route()) { t_relay(); exit; }
        if (is_method("ACK")) { if (t_check_trans()) t_relay(); exit; }
        sl_send_reply("404", "Not here");
        exit;
    }
    if (is_method("CANCEL")) { if (t_check_trans()) t_relay(); exit; }
    t_check_trans();
    if (!is_method("ACK|CANCEL|REGISTER")) record_route();
    if (uri != myself) { t_relay(); exit; }
    if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
    t_relay();
}
)";
}

}  // namespace

fs::path SipFixture(const std::string& name) {
    return fs::path(TELVARO_TESTKIT_SIP_DIR) / name;
}

Kamailio::Kamailio(int port, const std::string& password) : port_(port) {
    fs::path cfg = dir_ / "kamailio.cfg";
    std::ofstream(cfg) << KamailioConfig(port, password);
    Process::Options opt;
    opt.workDir = dir_.path();
    opt.logFile = dir_ / "kamailio.log";
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"kamailio", "-f", cfg.string(), "-DD", "-E", "-w",
                                 dir_.path().string(), "-P", (dir_ / "kamailio.pid").string(), "-m",
                                 "32", "-M", "4"},
        opt);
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
    if (scenario == "uac" || scenario == "uas") {
        argv.insert(argv.end(), {"-sn", scenario});
    } else {
        argv.insert(argv.end(), {"-sf", scenario});
    }
    argv.insert(argv.end(), {"-i", "127.0.0.1", "-p", std::to_string(port_), "-nostdin", "-timeout",
                             std::to_string(timeoutSec) + "s", "-timeout_error", "-trace_msg",
                             "-message_file", (dir_ / "messages.log").string(), "-trace_err",
                             "-error_file", (dir_ / "errors.log").string()});
    bool hasM = false;
    for (const auto& a : extraArgs) hasM = hasM || a == "-m";
    if (!hasM) argv.insert(argv.end(), {"-m", "1"});
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    if (!target.empty()) argv.push_back(target);
    Process::Options opt;
    opt.workDir = dir_.path();
    opt.logFile = dir_ / "sipp.log";
    proc_ = std::make_unique<Process>(argv, opt);
    WaitFor([&] { return UdpPortBound(port_) || !proc_->running(); }, 5000ms);
}

Sipp::~Sipp() {
    proc_->stop();
}

int Sipp::wait(std::chrono::milliseconds timeout) {
    return proc_->wait(timeout);
}

std::string Sipp::messages() const {
    return ReadFile(dir_ / "messages.log");
}

std::string Sipp::log() const {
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
        u16(static_cast<uint16_t>(
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / kRate))));
    }
}

}  // namespace

Baresip::Baresip(int port, const std::string& user, const std::vector<std::string>& commands,
                 int lifetimeSec)
    : port_(port) {
    std::string d = dir_.path().string();
    // Its own RTP ports, clear of the program's default and of other tests' phones.
    const int rtp = FreeRtpPortPair();
    WriteTone(dir_ / "tone.wav");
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
                                   << "module_app account.so\nmodule_app menu.so\n";
    std::ofstream(dir_ / "accounts")
        << "<sip:" << user << "@127.0.0.1:" << port << ";transport=udp>;answermode=auto;regint=0\n";
    std::ofstream(dir_ / "contacts");
    std::vector<std::string> argv{"baresip", "-f", d, "-t", std::to_string(lifetimeSec)};
    for (const auto& c : commands) argv.insert(argv.end(), {"-e", c});
    Process::Options opt;
    opt.workDir = dir_.path();
    opt.logFile = dir_ / "baresip.log";
    proc_ = std::make_unique<Process>(argv, opt);
    ready_ = WaitFor([&] { return UdpPortBound(port_) || !proc_->running(); }, 10000ms) &&
             proc_->running();
}

Baresip::~Baresip() {
    proc_->stop();
}

std::string Baresip::log() const {
    return ReadFile(dir_ / "baresip.log");
}

}  // namespace telvaro::testkit
