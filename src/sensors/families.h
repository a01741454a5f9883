// The sensor families of the bridge, handed to the back end at start. A new
// family is a folder under sensors/ with its registration (family.h) and one
// line in families.cpp.
#pragma once

#include <vector>

#include "transport/sensor_family.h"
#include "util/clock.h"

namespace tavo::sensors {

// Every family, in the order the transports try their claims; `clock` paces
// the devices' waits and must outlive them.
std::vector<transport::SensorFamily> families(util::Clock& clock = util::steady_clock());

}  // namespace tavo::sensors
