// Real SIP peers for tests: kamailio as registrar and record-routing proxy, sipp scenarios, and
// the phones baresip and linphonec.
// Both run on 127.0.0.1 only and are stopped (by pid) when the object goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvaro/testkit/testkit.h"

namespace telvaro::testkit {

// A scenario or configuration file shipped with the test kit (testkit/sip/<name>).
fs::path SipFixture(const std::string& name);
// A copy of a sipp scenario in `dir` with each "[key]" replaced by its value (sipp's own keys
// cannot vary per call): its path, named after the scenario and the values.
fs::path FilledScenario(const fs::path& dir, const fs::path& scenario,
                        const std::vector<std::pair<std::string, std::string>>& values);

// kamailio on udp 127.0.0.1:port: registrar with digest check (any user, one password, realm
// "telvaro.test"), in-memory location, Service-Route on registration answers, Record-Route on
// dialog-creating requests, relay to registered users or to foreign loopback targets. It grants
// registrations at most `maxExpires` seconds.
class Kamailio {
  public:
    explicit Kamailio(int port, const std::string& password = "secret", int maxExpires = 3600);
    ~Kamailio();
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string log() const;

  private:
    int port_;
    bool ready_ = false;
    TempDir dir_{"telvaro-kamailio"};
    std::unique_ptr<Process> proc_;
};

// One sipp run (-m 1 by default) of a scenario file or built-in scenario ("uac", "uas").
// Every message sipp sends or receives is logged (messages()).
class Sipp {
  public:
    // `scenario`: a file path or a built-in name; `target`: host:port for client scenarios;
    // `extraArgs`: anything else (-s user, -d ms, -m n...); sipp gives up after `timeoutSec`.
    explicit Sipp(const std::string& scenario, const std::string& target = "",
                  const std::vector<std::string>& extraArgs = {}, int timeoutSec = 20);
    ~Sipp();
    int port() const { return port_; }
    // Waits for sipp to end; its exit status (0 = every call passed), or -1 on timeout.
    int wait(std::chrono::milliseconds timeout);
    std::string messages() const;
    std::string log() const;

  private:
    int port_;
    TempDir dir_{"telvaro-sipp"};
    std::unique_ptr<Process> proc_;
};

// baresip on udp 127.0.0.1:port with one account "<sip:user@127.0.0.1:port>" that answers calls
// by itself and does not register; audio comes from a generated WAV file. `commands` run at
// start (for example "/dial sip:bob@127.0.0.1:5060"); it quits after `lifetimeSec`. With
// `contacts` ("<sip:alice@127.0.0.1:5060>", one a line of its contacts file) the first is current,
// so that "/message TEXT" sends to it. Every SIP message it sends and receives is in log().
class Baresip {
  public:
    Baresip(int port, const std::string& user, const std::vector<std::string>& commands = {},
            int lifetimeSec = 15, const std::vector<std::string>& contacts = {});
    ~Baresip();
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string log() const;
    // Its folder: what it heard in a call is in a file there named *-dec.wav.
    const fs::path& dir() const { return dir_.path(); }

  private:
    int port_;
    bool ready_ = false;
    TempDir dir_{"telvaro-baresip"};
    std::unique_ptr<Process> proc_;
};

// linphonec (linphone-cli) on udp 127.0.0.1:port as sip:user@127.0.0.1, without sound card or
// video, driven through its command line (Send) and read back from what it prints (Expect). Its
// SIP log (every message it sends and receives) is sipLog().
class Linphonec {
  public:
    struct Options {
        int port = 0;
        std::string user;
        // The audio codecs it offers, by name and rate ("PCMU/8000", "AAL2-G726-32/8000"); the
        // rest of its codecs are off.
        std::vector<std::string> codecs{"PCMU/8000"};
        bool autoAnswer = false;
    };
    explicit Linphonec(const Options& options);
    ~Linphonec();
    Linphonec(const Linphonec&) = delete;
    Linphonec& operator=(const Linphonec&) = delete;
    bool ready() const { return ready_; }
    int port() const { return port_; }
    int rtpPort() const { return rtp_; }
    void Send(const std::string& command);
    // Waits for `text` in its output after the previous match; false on timeout.
    bool Expect(const std::string& text, std::chrono::milliseconds timeout = 10000ms);
    std::string output() const;
    std::string sipLog() const;

  private:
    int port_;
    int rtp_;
    bool ready_ = false;
    int stdin_ = -1;
    size_t cursor_ = 0;
    TempDir dir_{"telvaro-linphonec"};
    std::unique_ptr<Process> proc_;
};

}  // namespace telvaro::testkit
