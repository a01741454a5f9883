// Sleep of the bridge's polling loops: at least the asked duration, measured on
// the monotonic clock, never cut short by signals. Never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavo::util {

// A sleep request as the polling loops give it: whole seconds and nanoseconds.
struct SleepDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000
};

// Relative due time in 100-ns units (seconds * 10^7 + nanoseconds / 100), or
// none when it does not fit a signed 64-bit number.
std::optional<std::int64_t> due_time_100ns(SleepDuration duration);

void precise_sleep(SleepDuration duration);
void precise_sleep(std::chrono::nanoseconds duration);

}  // namespace tavo::util
