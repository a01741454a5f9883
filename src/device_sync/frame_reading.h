// A device's reading of the USB start-of-frame counter of its root hub, as the
// start-of-frame barrier uses it. Each family takes it in its own way and hands
// in this much.
#pragma once

#include <cstdint>

#include "util/clock.h"

namespace tavo::device_sync {

// A host monotonic instant (the steady clock).
using Instant = util::Clock::TimePoint;

struct FrameReading {
  // Host instant taken just before the device was asked for its frame number.
  Instant requested_at{};
  // Microseconds from sending that inquiry to its reply.
  std::uint32_t elapsed_us = 0;
  // The frame number in the reply, 0 to 2047.
  std::uint16_t sof_count = 0;

  friend bool operator==(const FrameReading&, const FrameReading&) = default;
};

}  // namespace tavo::device_sync
