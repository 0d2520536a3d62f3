// Test fixture: a started user agent, an event pump that behaves like the engine's event thread,
// a replaceable clock and a bare UDP peer for hand-written datagrams.
#pragma once

#include <eXosip2/eXosip.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "sipua/testing.h"
#include "telvaro/testkit/testkit.h"

namespace sipua::test {

using namespace std::chrono_literals;
using telvaro::testkit::FreeUdpPort;

// A clock the test moves by hand.
class FakeClock {
  public:
    FakeClock();
    ~FakeClock();
    void Advance(std::chrono::seconds s) { now_ += s.count() * 1000; }

  private:
    static std::atomic<std::int64_t> now_;
};

// Holds the stack lock for a scope.
struct Locked {
    Locked() { eXosip_lock(); }
    ~Locked() { eXosip_unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Owns an event; frees it when it goes.
struct Event {
    eXosip_event_t* ev = nullptr;
    Event() = default;
    explicit Event(eXosip_event_t* e) : ev(e) {}
    Event(Event&& o) noexcept : ev(o.ev) { o.ev = nullptr; }
    Event& operator=(Event&& o) noexcept {
        std::swap(ev, o.ev);
        return *this;
    }
    ~Event() { eXosip_event_free(ev); }
    explicit operator bool() const { return ev != nullptr; }
    eXosip_event_t* operator->() const { return ev; }
};

class UaTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The next event the application would see: challenges are answered with
    // eXosip_default_action first, as the engine's event thread does. Empty on timeout.
    Event Next(std::chrono::milliseconds timeout = 5000ms);
    // The next event of `type`, skipping others; empty on timeout.
    Event NextOf(eXosip_event_type_t type, std::chrono::milliseconds timeout = 5000ms);

    int port_ = 0;
    int challengesAnswered_ = 0;
};

// A plain UDP socket on 127.0.0.1 for hand-made SIP traffic.
class RawPeer {
  public:
    RawPeer();
    ~RawPeer();
    int port() const { return port_; }
    void SendTo(int port, const std::string& data);
    // The next datagram, "" after `timeout`.
    std::string Receive(std::chrono::milliseconds timeout);
    // Answers a request taken from Receive() with `status`, echoing its Via, From, To (with a
    // tag), Call-ID and CSeq, plus `extra` header lines (each ending in CRLF).
    void Answer(const std::string& request, int status, const std::string& extra = "");
    int lastFromPort() const { return lastFrom_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    int lastFrom_ = 0;
};

// An audio offer (PCMU, PCMA, telephone-event) on 127.0.0.1:10500, and setting it as a body.
extern const char kOffer[];
void SetSdp(osip_message_t* m, const char* sdp = kOffer);

// The value of header `name` in a raw message ("" when absent); case-insensitive name.
std::string HeaderOf(const std::string& msg, const std::string& name);
int CountOf(const std::string& haystack, const std::string& needle);
std::string HeaderValue(const osip_message_t* msg, const char* name);
inline std::string TagOfTo(const osip_message_t* m) {
    osip_generic_param_t* tag = nullptr;
    if (m && m->to && osip_to_get_tag(m->to, &tag) == 0 && tag && tag->gvalue) return tag->gvalue;
    return {};
}
inline int CSeqOf(const osip_message_t* m) {
    return m && m->cseq && m->cseq->number ? std::atoi(m->cseq->number) : 0;
}

}  // namespace sipua::test
