#include "ua.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace sipua::test {

std::atomic<std::int64_t> FakeClock::now_{1'000'000};

const char kOffer[] =
    "v=0\r\no=alice 100 101 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 10500 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-11\r\n";

void SetSdp(osip_message_t* m, const char* sdp) {
    osip_message_set_body(m, sdp, std::strlen(sdp));
    osip_message_set_content_type(m, "application/sdp");
}

FakeClock::FakeClock() {
    // The lambda captures nothing and reads the static counter; the destructor hands nullptr back
    // to the stack.
    SetClockForTesting([] { return now_.load(); });
}
FakeClock::~FakeClock() {
    SetClockForTesting(nullptr);
}

void UaTest::SetUp() {
    ASSERT_EQ(eXosip_init(), 0);
    port_ = FreeUdpPort();
    ASSERT_EQ(eXosip_listen_addr(IPPROTO_UDP, "127.0.0.1", port_, AF_INET, 0), 0);
}

void UaTest::TearDown() {
    eXosip_quit();
}

Event UaTest::Next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each wait is capped at 100 ms, so the deadline is rechecked at least that often; e owns
        // the event and frees it on every path.
        Event e(eXosip_event_wait(0, 100));
        if (!e) continue;
        eXosip_lock();
        int acted = eXosip_default_action(e.ev);
        eXosip_unlock();
        // A return of 0 means the default action handled the event, for example an answered
        // challenge; that event is counted and freed rather than returned.
        if (acted == 0) {
            ++challengesAnswered_;
            continue;
        }
        return e;
    }
    return Event();
}

Event UaTest::NextOf(eXosip_event_type_t type, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The remaining time is recomputed each round, so skipped events never stretch the total
        // wait: with 5000 ms, an unwanted event at 1200 ms leaves 3800 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Event();
        Event e = Next(left);
        if (!e || e->type == type) return e;
    }
}

RawPeer::RawPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port, and getsockname reads it back.
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

RawPeer::~RawPeer() {
    close(fd_);
}

void RawPeer::SendTo(int port, const std::string& data) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
}

std::string RawPeer::Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // Both a timeout and a poll error give the empty string.
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    // 65536 bytes holds any UDP datagram.
    std::string buf(65536, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return {};
    // The sender's port is remembered so Answer replies to it.
    lastFrom_ = ntohs(from.sin_port);
    buf.resize(static_cast<size_t>(n));
    return buf;
}

void RawPeer::Answer(const std::string& request, int status, const std::string& extra) {
    std::ostringstream out;
    out << "SIP/2.0 " << status << " Answer\r\n";
    std::istringstream in(request);
    std::string line;
    // Header lines are copied until the blank line that ends the headers, and names are compared
    // in lowercase.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        std::string lower = line.substr(0, line.find(':'));
        for (auto& c : lower) c = static_cast<char>(std::tolower(c));
        if (lower == "via" || lower == "from" || lower == "call-id" || lower == "cseq") {
            out << line << "\r\n";
        } else if (lower == "to") {
            // tag=peer1 is added only when To lacks a tag, so the reply always carries a To tag.
            out << line << (line.find("tag=") == std::string::npos ? ";tag=peer1" : "") << "\r\n";
        }
    }
    out << extra << "Content-Length: 0\r\n\r\n";
    SendTo(lastFrom_, out.str());
}

std::string HeaderOf(const std::string& msg, const std::string& name) {
    std::istringstream in(msg);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        auto colon = line.find(':');
        // The colon must sit exactly at name.size(), so a lookup for "Via" skips "Via-X:" and "Via
        // :".
        if (colon == std::string::npos || colon != name.size()) continue;
        if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
        std::string v = line.substr(colon + 1);
        // Leading spaces and tabs are trimmed, and trailing text is kept.
        v.erase(0, v.find_first_not_of(" \t"));
        return v;
    }
    return {};
}

int CountOf(const std::string& haystack, const std::string& needle) {
    int n = 0;
    // The search restarts after each match, so matches never overlap: CountOf("aaaa", "aa") is 2.
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

std::string HeaderValue(const osip_message_t* msg, const char* name) {
    osip_header_t* h = nullptr;
    // Only the first header of that name (index 0) is read; a null message, a missing header and a
    // header without a value all give "".
    if (msg == nullptr || osip_message_header_get_byname(msg, name, 0, &h) < 0 || h == nullptr ||
        h->hvalue == nullptr) {
        return {};
    }
    return h->hvalue;
}

}  // namespace sipua::test
