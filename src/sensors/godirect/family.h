// The GoDirect family's registration: GoDirect devices through the HID class
// driver, run by the GoDirect driver.
#pragma once

#include "transport/device_labels.h"
#include "transport/sensor_family.h"
#include "util/clock.h"

namespace tavo::sensors::godirect {

// `clock` and `labels` must outlive every device started.
transport::SensorFamily family(util::Clock& clock = util::steady_clock(),
                               transport::DeviceLabels& labels = transport::device_labels::table());

}  // namespace tavo::sensors::godirect
