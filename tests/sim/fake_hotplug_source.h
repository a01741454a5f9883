// A hot-plug source for tests: devices attached to it arrive at every
// registered listener of their vendor and product identifier, present ones
// during registration as libusb does; detaching delivers their departure on
// the calling thread. Hot-plug support and registration can be made to fail.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/usb/hotplug_source.h"

namespace sim {

class FakeHotplugSource final : public tavo::platform::usb::HotplugSource {
 public:
  void set_has_hotplug(bool has) { has_hotplug_ = has; }
  // Later registrations fail with this libusb code (none: they work again).
  void fail_registration(std::optional<int> code) { registration_error_ = code; }

  void attach(tavo::platform::usb::UsbDeviceRef device);
  void detach(std::uint8_t bus_number, std::uint8_t address);
  std::size_t listeners() const;

  bool has_hotplug() const override { return has_hotplug_; }
  std::expected<std::unique_ptr<tavo::platform::usb::HotplugRegistration>, int> register_listener(
      std::uint16_t vendor_id, std::uint16_t product_id,
      std::unique_ptr<tavo::platform::usb::HotplugListener> listener) override;

 private:
  struct Registered {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::unique_ptr<tavo::platform::usb::HotplugListener> listener;
  };
  friend class FakeRegistration;
  void remove(const Registered* registered);

  bool has_hotplug_ = true;
  std::optional<int> registration_error_;
  mutable std::recursive_mutex mutex_;
  std::vector<tavo::platform::usb::UsbDeviceRef> present_;
  std::vector<std::unique_ptr<Registered>> registered_;
};

}  // namespace sim
