/*
 * Turns the Windows system time into whole Unix seconds, dropping the fraction.
 */
#include <windows.h>

#include "platform/clock.h"

namespace korvel::platform {

std::uint64_t wall_clock_unix_seconds() {
  // FILETIME counts 100 ns intervals since 1601-01-01 UTC.
  constexpr std::uint64_t kUnixEpoch = 116'444'736'000'000'000ULL;
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // The subtraction is unsigned and would wrap to a huge value for an earlier time.
  if (ticks < kUnixEpoch) return 0;
  return (ticks - kUnixEpoch) / 10'000'000ULL;
}

}  // namespace korvel::platform
