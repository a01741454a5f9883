// The libusb hot-plug watcher: it watches the maker's devices behind the
// Dravon driver come and go through hot-plug notices, which show in the log,
// and opens no sensor (they are opened through the Dravon transport).
//
// Owned and used by the back-end thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "platform/usb/hotplug_source.h"
#include "transport/device_channels.h"
#include "transport/libusb/libusb_hotplug.h"
#include "transport/sensor_id.h"

namespace tavo::transport::libusb {

struct HotplugWatcher {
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

}  // namespace tavo::transport::libusb
