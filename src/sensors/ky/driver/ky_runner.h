// The Ky driver as a transport runs it: the runner that makes the sensor
// object on a sensor's device thread and the run that drives it
// (sensor_thread.h) until it is closed, restarted or lost.
#pragma once

#include "transport/sensor_family.h"
#include "util/clock.h"

namespace tavo::sensors::ky::driver {

// Sensors made by the runner pace their waits with `clock`, which must
// outlive them. Making a sensor does no device I/O and never fails.
transport::DeviceRunner ky_runner(util::Clock& clock = util::steady_clock());

}  // namespace tavo::sensors::ky::driver
