// A SIP stack with a small event loop, and sipp peers whose received messages are read back.
#pragma once

#include <eXosip2/eXosip.h>
#include <gtest/gtest.h>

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

#include "telvaro/engine/sip/identity.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/testkit/testkit_sip.h"

namespace peer {

namespace tk = telvaro::testkit;
using namespace std::chrono_literals;

// The stack runs for the life of the object; its events are kept until then.
class Stack {
  public:
    // port 0: one that the system chooses.
    explicit Stack(int port = 0);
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

// The messages that a sipp run received, from its message log.
std::vector<Message> received_messages(const std::string& log, const std::string& method = "");

// sipp running a scenario written from `xml`, with every {KEY} replaced by its value.
class Sipp {
  public:
    // target: host:port for a scenario that calls.
    Sipp(const tk::TempDir& dir, const std::string& name, std::string xml,
         std::map<std::string, std::string> vars = {}, int calls = 1,
         const std::string& target = "");
    int port() const { return sipp_->port(); }
    std::string domain() const { return "127.0.0.1:" + std::to_string(port()); }
    // sipp's exit status once it ended (-1 when it did not end in time).
    int finish(std::chrono::milliseconds timeout = 15s) { return sipp_->wait(timeout); }
    std::vector<Message> received(const std::string& method = "") const {
        return received_messages(sipp_->messages(), method);
    }
    std::string log() const { return sipp_->log(); }

  private:
    std::unique_ptr<tk::Sipp> sipp_;
};

// sipp scenario pieces: an answer to the request just received (a new To tag unless in a dialog),
// a 200 with an SDP answer for PCMU, and the frame around a scenario body.
std::string answer(const std::string& status, const std::string& extra = "", bool new_tag = true);
std::string answer_with_sdp(bool new_tag);
std::string scenario(const std::string& body);

// An identity record for a user at a server, and one that counts as registered without a
// REGISTER having been sent.
sip_account account(const std::string& user, const std::string& password,
                    const std::string& server);
int registered_account(const std::string& user, const std::string& server, int fake_rid);

std::function<bool(const eXosip_event_t&)> event_of(eXosip_event_type_t type, int cid);
std::function<bool(const eXosip_event_t&)> registration_event(int rid);

// A fresh stack, line table and identity list for each test.
class Peer : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    tk::TempDir dir{"engine-sip"};
    int stack_port = tk::FreeUdpPort();
    std::unique_ptr<Stack> stack;
};

}  // namespace peer
