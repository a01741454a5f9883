// Where hot-plug notifications come from: libusb (LibusbContext) or, in tests,
// a fake. A listener registered for one vendor and product identifier hears of
// every matching device that arrives or leaves.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "platform/usb/usb_device_ref.h"

namespace tavo::platform::usb {

// Called on whatever thread the source delivers events on; must not block.
class HotplugListener {
 public:
  virtual ~HotplugListener() = default;
  virtual void device_arrived(UsbDeviceRef device) = 0;
  virtual void device_left(UsbDeviceRef device) = 0;
};

// Keeps a listener registered; destroying it ends the registration (waiting
// for a running callback to return) and then destroys the listener.
class HotplugRegistration {
 public:
  virtual ~HotplugRegistration() = default;
};

class HotplugSource {
 public:
  virtual ~HotplugSource() = default;

  virtual bool has_hotplug() const = 0;
  // Registers `listener` (taken over) for vendor_id:product_id, any device
  // class. The arrivals of matching devices already present are delivered on
  // the calling thread before this returns. On failure the listener is
  // destroyed and the result is libusb's error code.
  virtual std::expected<std::unique_ptr<HotplugRegistration>, int> register_listener(
      std::uint16_t vendor_id, std::uint16_t product_id,
      std::unique_ptr<HotplugListener> listener) = 0;
};

}  // namespace tavo::platform::usb
