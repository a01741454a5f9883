/*
 * Pure arithmetic on the instants and periods passed in, giving when a sampling loop reads, where
 * its mark moves and how long it sleeps.
 */
#include "sensors/godirect/driver/read_grid.h"

#include <algorithm>
#include <chrono>

namespace tavo::sensors::godirect::driver {

using std::chrono::microseconds;
using std::chrono::milliseconds;

Duration read_interval(std::uint32_t period_us) {
  if (period_us == 0) return microseconds(kReadSpanUs);
  // A period of 20000 gives k = 2 and 40 ms; 100000 divides to 0, is raised to 1 and gives 100 ms.
  const std::int64_t k = std::max<std::int64_t>(1, kReadSpanUs / period_us);
  return microseconds(k * static_cast<std::int64_t>(period_us));
}

bool read_due(std::optional<Instant> mark, Duration interval, Instant now) {
  return !mark || now - *mark >= interval;
}

Instant next_read_mark(std::optional<Instant> mark, Duration interval, Instant now) {
  if (!mark) return now - interval / 2;
  const Duration behind = now - *mark;
  // Also keeps a zero interval out of the division below.
  if (interval <= Duration::zero() || behind <= interval) return *mark;
  // The last grid point t + j * interval that lies before `now`.
  const auto steps = (behind - Duration(1)) / interval;
  // At 100 ms behind with a 50 ms interval, the tick taken off gives one step, not two.
  return *mark + steps * interval;
}

Instant reported_start(Instant started, Instant now, std::size_t count, std::uint32_t period_us) {
  // Avoids unsigned wrap-around at zero.
  const std::int64_t earlier = count > 0 ? static_cast<std::int64_t>(count - 1) : 0;
  const Instant first = now - microseconds(earlier * static_cast<std::int64_t>(period_us));
  return std::max(started, first);
}

Duration pacing_sleep(Duration cycle) {
  const std::int64_t m =
      std::max<std::int64_t>(0, std::chrono::duration_cast<milliseconds>(cycle).count());
  // Whole milliseconds count: 10.9 ms is 10 and still sleeps 5.
  if (m > 10) return Duration::zero();
  if (m >= 6) return milliseconds(5);
  return milliseconds(10 - m);
}

}  // namespace tavo::sensors::godirect::driver
