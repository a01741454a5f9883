/*
 * Keeps at most one hot-plug registration on the given source and empties its queue on request,
 * while `connect` logs and refuses whatever identity it is given.
 */
#include "transport/libusb/hotplug_watcher.h"

#include "transport/usb_ids.h"
#include "util/log.h"

namespace tavo::transport::libusb {

void HotplugWatcher::ensure_watch() {
  if (watch || !source) return;
  if (auto registered = hotplug::register_callback(*source, kMakerVendorId, kDravonProductId))
    watch = std::move(*registered);
}

void HotplugWatcher::discard_notices() {
  if (!watch) return;
  // The queue is unbounded, so notices would pile up if this were not called.
  while (watch->events.try_recv()) {
  }
}

std::expected<DeviceHandler, protocol::BridgeError> connect(const SensorId& sensor_id) {
  if (sensor_id.transport == TransportKind::UsbGeneric)
    TAVO_ERROR("Attempt to connect an KySensor using 'libusb', instead of the Dravon driver!");
  else
    TAVO_ERROR("Incorrect sensor id for libusb backend");
  return std::unexpected(protocol::BridgeError::InvalidSensorBackend());
}

}  // namespace tavo::transport::libusb
