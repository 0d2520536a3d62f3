// The time base for refresh and expiry decisions. Tests replace it to move time forward without
// waiting; transaction timers (retransmissions, timeouts) keep osip2's own real clock.
#pragma once

#include <cstdint>

namespace sipua {

using ClockFn = std::int64_t (*)();  // milliseconds on any monotonic base

std::int64_t NowMs();
// nullptr restores the steady clock.
void SetClockForTesting(ClockFn fn);

}  // namespace sipua
