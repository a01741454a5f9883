// The GoDirect family's registration: GoDirect devices through the HID class
// driver, run by the GoDirect driver.
#pragma once

#include "backend/device_labels.h"
#include "backend/sensor_family.h"
#include "util/clock.h"

namespace tavo::sensors::godirect {

// `clock` and `labels` must outlive every device started.
backend::SensorFamily family(util::Clock& clock = util::steady_clock(),
                             backend::DeviceLabels& labels = backend::device_labels::table());

}  // namespace tavo::sensors::godirect
