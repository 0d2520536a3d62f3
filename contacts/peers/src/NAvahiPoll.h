// Avahi's event-loop interface on the Qt event loop: file descriptors watched with QSocketNotifier,
// timeouts on QTimer. Every Avahi callback then runs on the thread that made the poll (the main
// thread), between other Qt events.
#pragma once

#include <avahi-common/watch.h>

#include <set>

namespace telvaro::contacts::peers {

class NAvahiPoll {
  public:
    NAvahiPoll();
    // Frees the watches and timeouts Avahi left (none once its client is freed).
    ~NAvahiPoll();
    NAvahiPoll(const NAvahiPoll&) = delete;
    NAvahiPoll& operator=(const NAvahiPoll&) = delete;

    const AvahiPoll* Api() const { return &api_; }

    // The watches and timeouts alive, for the destructor.
    void Track(AvahiWatch* w) { watches_.insert(w); }
    void Track(AvahiTimeout* t) { timeouts_.insert(t); }
    void Forget(AvahiWatch* w) { watches_.erase(w); }
    void Forget(AvahiTimeout* t) { timeouts_.erase(t); }

  private:
    AvahiPoll api_{};
    std::set<AvahiWatch*> watches_;
    std::set<AvahiTimeout*> timeouts_;
};

}  // namespace telvaro::contacts::peers
