/*
 * Returns the fake hot-plug source and hidapi, checking for a set error at each call, so a test
 * can switch failures on or off midway.
 */
#include "sim/sim_usb_layers.h"

namespace sim {

std::expected<std::shared_ptr<tavo::platform::usb::HotplugSource>, tavo::protocol::BridgeError>
SimUsbLayers::libusb() {
  if (libusb_error) return std::unexpected(*libusb_error);
  return hotplug;
}

std::expected<std::shared_ptr<tavo::transport::hid::HidApi>, tavo::protocol::BridgeError>
SimUsbLayers::hid_api() {
  if (hid_error) return std::unexpected(*hid_error);
  return hid;
}

}  // namespace sim
