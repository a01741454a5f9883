// The Ky driver as the back end runs it: the factory the Dravon back end calls
// on a sensor's device thread, making the sensor object and the run that
// drives it (sensor_thread.h) until it is closed, restarted or lost.
#pragma once

#include "backend/dravon_context.h"
#include "util/clock.h"

namespace tavo::sensors::ky::driver {

// Sensors made by the factory pace their waits with `clock`, which must
// outlive them.
backend::dravon::context::KySensorFactory ky_sensor_factory(
    util::Clock& clock = util::steady_clock());

}  // namespace tavo::sensors::ky::driver
