// The Ky family's registration: Ky sensors behind the Dravon driver, claimed by
// the serial part of their interface path, run by the Ky driver.
#pragma once

#include "transport/sensor_family.h"
#include "util/clock.h"

namespace tavo::sensors::ky {

// `clock` paces the sensors' waits and must outlive them.
transport::SensorFamily family(util::Clock& clock = util::steady_clock());

}  // namespace tavo::sensors::ky
