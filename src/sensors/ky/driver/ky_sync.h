// A Ky sensor's reading of its USB start-of-frame counter, taken by the Ky
// device thread; the start-of-frame barrier gets its frame reading, and start
// reports carry it (ky_clock_reading.h) to the start-time offsets.
#pragma once

#include <cstdint>
#include <string>

#include "device_sync/frame_reading.h"

namespace tavo::sensors::ky::driver {

struct KySync {
  // Host instant taken just before the "?dev/usbsync" inquiry was sent.
  device_sync::Instant usbsync_at{};
  // Microseconds from sending the inquiry to its reply.
  std::uint32_t elapsed_us = 0;
  // Device uptime in microseconds at the reading.
  std::uint64_t uptime_us = 0;
  // USB frame number at the reading, 0 to 2047.
  std::uint16_t sof_count = 0;

  // Moves the reading forward to the device up-time `new_uptime_us`: the host
  // instant by the same span (exactly), the frame counter by its whole
  // milliseconds (modulo 2048). An up-time earlier than the reading's, or a
  // span the host instant cannot hold, leaves the reading as it is (logged at
  // Error). `elapsed_us` never changes.
  void advance(std::uint64_t new_uptime_us);

  // What the start-of-frame barrier needs of the reading.
  device_sync::FrameReading frame_reading() const {
    return {.requested_at = usbsync_at, .elapsed_us = elapsed_us, .sof_count = sof_count};
  }

  // "KySync { usbsync_at: Instant { t: .. }, elapsed_us: .., uptime_us: .., sof_count: .. }"
  void fmt_debug(std::string& out) const;

  friend bool operator==(const KySync&, const KySync&) = default;
};

}  // namespace tavo::sensors::ky::driver
