// The timing of a GoDirect device thread while it samples: how often it
// reads, the grid its reads keep to, the start instant it reports, and the
// pacing of its loop. Pure functions; all arithmetic in 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/clock.h"

namespace tavo::sensors::godirect::driver {

using Instant = util::Clock::TimePoint;
using Duration = util::Clock::Duration;

// Reads target about this much data per read.
inline constexpr std::uint32_t kReadSpanUs = 50000;

// k periods with k = max(1, 50000 / period_us); a period of 0 (never set by
// the device code) reads every 50 ms.
Duration read_interval(std::uint32_t period_us);

// Whether a read falls due at `now`: always without a mark, else once a whole
// interval has passed since it.
bool read_due(std::optional<Instant> mark, Duration interval, Instant now);

// The mark after a sample event sent at `now`: half an interval back without
// a mark; else the mark moved on by whole intervals while the next point is
// still before `now` (points missed are skipped, not caught up).
Instant next_read_mark(std::optional<Instant> mark, Duration interval, Instant now);

// The start reported for a first read of `count` values (count >= 1) at
// `now`: the later of `started` and now - (count - 1) periods.
Instant reported_start(Instant started, Instant now, std::size_t count, std::uint32_t period_us);

// The sleep that ends a loop cycle of `cycle`: none above 10 ms, 5 ms for 6
// to 10 ms, else 10 ms less the whole milliseconds taken.
Duration pacing_sleep(Duration cycle);

}  // namespace tavo::sensors::godirect::driver
