// Network namespaces for NAT tests: the calling thread's own private namespace (only loopback up,
// so nothing a test sends can leave the machine), and named namespaces that a test wires up with
// `ip` and removes again.
#pragma once

#include <string>
#include <vector>

namespace telvaro::nattest {

// Moves the calling thread (and every thread and child it starts afterwards) into a fresh network
// namespace holding only `lo`, and back on destruction. ok() is false when the system refuses.
class PrivateNetns {
  public:
    PrivateNetns();
    ~PrivateNetns();
    PrivateNetns(const PrivateNetns&) = delete;
    PrivateNetns& operator=(const PrivateNetns&) = delete;
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

  private:
    int saved_ = -1;
    bool ok_ = false;
    std::string error_;
};

// Runs `ip` with the arguments (bounded in time); true on success.
bool Ip(const std::vector<std::string>& args);

// A named namespace (`ip netns add`), deleted by name on destruction.
class NamedNetns {
  public:
    explicit NamedNetns(std::string name);
    ~NamedNetns();
    NamedNetns(const NamedNetns&) = delete;
    NamedNetns& operator=(const NamedNetns&) = delete;
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // Runs `ip` inside the namespace.
    bool Ip(const std::vector<std::string>& args) const;
    // Moves the calling thread into the namespace until Leave() or destruction.
    bool Enter();
    void Leave();

  private:
    std::string name_;
    bool ok_ = false;
    int saved_ = -1;
};

}  // namespace telvaro::nattest
