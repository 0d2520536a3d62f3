/*
 * Supplies NowMs: milliseconds from an installed test function when one is set, and from the
 * steady clock otherwise. The atomic lets a test swap clocks while the transport thread reads the
 * time.
 */
#include "sipua/testing.h"

#include <atomic>
#include <chrono>

namespace sipua {

namespace {
std::atomic<ClockFn> gClock{nullptr};
}

std::int64_t NowMs() {
    if (ClockFn fn = gClock.load()) return fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool TestClockInstalled() {
    return gClock.load() != nullptr;
}

void SetClockForTesting(ClockFn fn) {
    gClock.store(fn);
}

}  // namespace sipua
