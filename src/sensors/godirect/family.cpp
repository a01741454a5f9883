#include "sensors/godirect/family.h"

#include "sensors/godirect/driver/run_device.h"

namespace tavo::sensors::godirect {

transport::SensorFamily family(util::Clock& clock, transport::DeviceLabels& labels) {
  return transport::SensorFamily{
      .name = "GoDirect",
      // Every HID device is taken for a GoDirect device: its set-up tells.
      .claim = {.transport = protocol::TransportKind::UsbHidApi},
      .product_name = {},
      .runner = driver::godirect_runner(clock, labels),
  };
}

}  // namespace tavo::sensors::godirect
