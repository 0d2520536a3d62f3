// What tests of the stack and of its users reach beyond the public interface.
#pragma once

#include <cstdint>

namespace sipua {

// The time base for refresh and expiry decisions. Tests replace it to move time forward without
// waiting; transaction timers (retransmissions, timeouts) keep osip2's own real clock.
using ClockFn = std::int64_t (*)();  // milliseconds on any monotonic base

std::int64_t NowMs();
// nullptr restores the steady clock.
void SetClockForTesting(ClockFn fn);

// The UDP port the stack listens on (useful after listening on port 0), 0 when it does not.
int ListenPort();

}  // namespace sipua
