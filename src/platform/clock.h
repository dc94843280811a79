// Clocks. Deadlines use the monotonic clock; log stamps use the wall clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvel::platform {

using MonotonicClock = std::chrono::steady_clock;

// Whole seconds since 1970-01-01 00:00:00 UTC at the clock's best precision;
// 0 when the clock is set earlier than that.
std::uint64_t wall_clock_unix_seconds();

}  // namespace korvel::platform
