// The system layers a back end is built on: libusb (hot-plug notices), the
// Dravon platform (the Ky sensors behind the Dravon driver) and hidapi (HID
// devices). `linux_usb_layers` gives the real ones; tests give simulators.
//
// Each back end asks its own layers object once, on the thread that builds it.
#pragma once

#include <expected>
#include <memory>

#include "platform/usb/hotplug_source.h"
#include "protocol/bridge_error.h"
#include "transport/dravon/dravon_platform.h"
#include "transport/hid/hid_api.h"

namespace tavo::backend {

class UsbLayers {
 public:
  virtual ~UsbLayers() = default;

  // What libusb says of this platform (shown at start-up).
  virtual bool libusb_can_detach_kernel_driver() const = 0;
  virtual bool libusb_has_hotplug() const = 0;
  // The libusb context as a hot-plug source. BackendNotAvailable(UsbGeneric)
  // where the system has no USB device nodes (containers); a failed start of
  // libusb as `hotplug::libusb_error` converts its code.
  virtual std::expected<std::shared_ptr<platform::usb::HotplugSource>, protocol::BridgeError>
  libusb() = 0;
  virtual std::shared_ptr<transport::dravon::DravonPlatform> dravon_platform() = 0;
  // HidApiErrorString when the HID library cannot be used.
  virtual std::expected<std::shared_ptr<transport::hid::HidApi>, protocol::BridgeError>
  hid_api() = 0;
};

// sysfs and libusb for the Dravon platform (sharing one libusb context with
// the hot-plug watch, started at the first need), hidapi's hidraw back end.
std::shared_ptr<UsbLayers> linux_usb_layers();

}  // namespace tavo::backend
