/*
 * Moves the calling thread between network namespaces. PrivateNetns unshares into a new namespace
 * with loopback up and keeps a handle to the old one, returning to it on destruction. NamedNetns
 * makes a named namespace with ip netns and runs ip commands inside it with -n; Enter and Leave
 * switch the thread in and back.
 */
#include "telvaro/testkit/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "telvaro/testkit/testkit.h"

namespace telvaro::nattest {

namespace {

// Opens the thread's own namespace, since unshare and setns with CLONE_NEWNET change only the
// calling thread.
int OpenOwnNetns() {
    return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

// A new namespace starts with lo down. The socket belongs to the current namespace, so this must
// run after unshare to reach the new lo.
bool LoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

PrivateNetns::PrivateNetns() {
    saved_ = OpenOwnNetns();
    // saved_ is opened first so that it names the namespace being left. unshare fails without
    // CAP_SYS_ADMIN.
    if (saved_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
        error_ = std::string("cannot make a private network namespace: ") + std::strerror(errno);
        return;
    }
    ok_ = LoopbackUp();
    if (!ok_) error_ = "cannot bring up lo in the private network namespace";
}

PrivateNetns::~PrivateNetns() {
    if (saved_ >= 0) {
        (void)::setns(saved_, CLONE_NEWNET);
        ::close(saved_);
    }
}

bool Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::RunCommand(argv, std::chrono::milliseconds(10000)) == 0;
}

NamedNetns::NamedNetns(std::string name) : name_(std::move(name)) {
    ok_ = nattest::Ip({"netns", "add", name_}) && this->Ip({"link", "set", "lo", "up"});
}

NamedNetns::~NamedNetns() {
    // Leave runs first so the thread is back in its earlier namespace before the name is deleted.
    Leave();
    nattest::Ip({"netns", "del", name_});
}

bool NamedNetns::Ip(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"-n", name_};
    all.insert(all.end(), args.begin(), args.end());
    return nattest::Ip(all);
}

bool NamedNetns::Enter() {
    int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) return false;
    saved_ = OpenOwnNetns();
    bool ok = saved_ >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    ::close(target);
    // On a failed switch, Leave closes saved_ and sets the thread back.
    if (!ok) Leave();
    return ok;
}

void NamedNetns::Leave() {
    if (saved_ < 0) return;
    (void)::setns(saved_, CLONE_NEWNET);
    ::close(saved_);
    saved_ = -1;
}

}  // namespace telvaro::nattest
