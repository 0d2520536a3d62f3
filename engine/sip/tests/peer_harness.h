// A SIP stack with a small event loop, and sipp peers whose received messages are read back.
#pragma once

#include <eXosip2/eXosip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telvaro/testkit.h"

namespace peer {

namespace tk = telvaro::testkit;
using namespace std::chrono_literals;

// The stack runs for the life of the object; its events are kept until then.
class Stack {
  public:
    Stack();
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    bool ok() const { return ok_; }
    // The first event (seen or still to come) that matches, or null after the timeout.
    const eXosip_event_t* wait(const std::function<bool(const eXosip_event_t&)>& match,
                               std::chrono::milliseconds timeout = 10s);

  private:
    void loop();
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<eXosip_event_t*> events_;
};

struct StackLockForTest {
    StackLockForTest() { eXosip_lock(); }
    ~StackLockForTest() { eXosip_unlock(); }
    StackLockForTest(const StackLockForTest&) = delete;
    StackLockForTest& operator=(const StackLockForTest&) = delete;
};

// One SIP message as a peer received it.
struct Message {
    std::string text;
    std::shared_ptr<osip_message_t> sip;
    std::string method() const;
    std::string header(const char* name) const;  // first header of that name, "" if none
    std::string body() const;
    std::string content_type() const;
    std::vector<std::string> routes() const;
    std::string from_user() const;
};

// sipp running a scenario written from `xml`, with every {KEY} replaced by its value; {PORT} is
// its own port.
class Sipp {
  public:
    Sipp(const tk::TempDir& dir, const std::string& name, std::string xml,
         std::map<std::string, std::string> vars = {}, int calls = 1);
    int port() const { return port_; }
    std::string domain() const { return "127.0.0.1:" + std::to_string(port_); }
    // sipp's exit status once it ended (-1 when it did not end in time).
    int finish(std::chrono::milliseconds timeout = 15s) { return process_->wait(timeout); }
    std::vector<Message> received() const;
    std::vector<Message> received(const std::string& method) const;

  private:
    int port_;
    tk::fs::path log_;
    std::unique_ptr<tk::Process> process_;
};

}  // namespace peer
