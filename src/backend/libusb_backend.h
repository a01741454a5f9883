// The libusb back end of the sensor back end: it watches the maker's devices
// come and go through hot-plug notices, which show in the log, and opens no
// sensor (Ky sensors are opened through the Dravon driver).
//
// Owned and used by the back-end thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "backend/active_sensor.h"
#include "backend/libusb_hotplug.h"
#include "platform/usb/hotplug_source.h"

namespace tavo::backend::libusb {

struct LibusbBackend {
  std::shared_ptr<platform::usb::HotplugSource> source;
  // Made the first time scanning is switched on; kept for the back end's life.
  std::optional<hotplug::HotplugWatch> watch;
  bool enabled = false;

  // Registers for the maker's devices (product 0x0001) unless registered; a
  // failure is dropped and tried again at the next call.
  void ensure_watch();
  // Drops the notices queued so far: they have been logged, and nothing else
  // reads them.
  void discard_notices();
};

// Always InvalidSensorBackend, after Error "Attempt to connect an KySensor
// using 'libusb', instead of the Dravon driver!" for a UsbGeneric identity and
// "Incorrect sensor id for libusb backend" for any other.
std::expected<DeviceHandler, protocol::BridgeError> connect(const SensorId& sensor_id);

}  // namespace tavo::backend::libusb
