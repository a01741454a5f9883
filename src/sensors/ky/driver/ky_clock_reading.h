// A Ky sensor's frame-counter reading as its start report carries it: the
// family's face of `device_sync::ClockReading`. Sensors on one root hub share
// its frame clock, so their start instants come from the frame arithmetic of
// sync_time.h.
#pragma once

#include "device_sync/clock_reading.h"
#include "sensors/ky/driver/ky_sync.h"

namespace tavo::sensors::ky::driver {

// The reading `ky_sync` for a start report; its debug text is that of `KySync`.
device_sync::ClockReading clock_reading(const KySync& ky_sync);

// The Ky reading inside `reading`, or nullptr when it is not a Ky reading.
const KySync* ky_sync_of(const device_sync::ClockReading& reading);

}  // namespace tavo::sensors::ky::driver
