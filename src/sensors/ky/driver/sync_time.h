// Frame arithmetic on Ky sensors' USB frame-counter readings: how far apart two
// readings of one root hub lie in frames, and the start instants of sensors on
// a shared frame clock. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sensors/ky/driver/ky_sync.h"

namespace tavo::sensors::ky::driver::sync_time {

// One Ky sensor's reading with the index of the root hub it hangs on.
struct KySyncRecord {
  KySync ky_sync;
  std::uint8_t usb_root_hub = 0;
};

// Milliseconds (USB frames) by which reading `a`'s frame count lies after
// reading `b`'s, for two sensors on one root hub. The 11-bit frame counters are
// unwrapped with the host-time distance of the readings; readings whose frame
// difference does not fit the host-time window give the plain 11-bit difference
// (-1024 to 1023), with an Error log line when the readings lie 1024 ms or more
// apart.
std::int64_t time_difference(const KySync& a, const KySync& b);

// One host instant per record, in the records' order: each record's midpoint
// estimate (`usbsync_at` + `elapsed_us` / 2), except that every later record of
// a root hub is placed relative to the first record of that hub by
// `time_difference`.
std::vector<device_sync::Instant> hub_start_offsets(std::span<const KySyncRecord> records);

}  // namespace tavo::sensors::ky::driver::sync_time
