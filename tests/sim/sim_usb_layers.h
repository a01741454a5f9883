// The system layers of a back end under test: the simulated Dravon platform,
// the fake hidapi and the fake hot-plug source, each reachable by the test.
// Failures of libusb and hidapi can be switched on.
#pragma once

#include <memory>
#include <optional>

#include "backend/usb_layers.h"
#include "sim/fake_hid_api.h"
#include "sim/fake_hotplug_source.h"
#include "sim/sim_dravon_platform.h"

namespace sim {

class SimUsbLayers final : public tavo::backend::UsbLayers {
 public:
  std::shared_ptr<SimDravonPlatform> dravon = std::make_shared<SimDravonPlatform>();
  std::shared_ptr<FakeHidApi> hid = std::make_shared<FakeHidApi>();
  std::shared_ptr<FakeHotplugSource> hotplug = std::make_shared<FakeHotplugSource>();
  bool can_detach_kernel_driver = true;
  // `libusb` / `hid_api` fail with these when set.
  std::optional<tavo::protocol::BridgeError> libusb_error;
  std::optional<tavo::protocol::BridgeError> hid_error;

  bool libusb_can_detach_kernel_driver() const override { return can_detach_kernel_driver; }
  bool libusb_has_hotplug() const override { return hotplug->has_hotplug(); }
  std::expected<std::shared_ptr<tavo::platform::usb::HotplugSource>, tavo::protocol::BridgeError>
  libusb() override;
  std::shared_ptr<tavo::transport::dravon::DravonPlatform> dravon_platform() override {
    return dravon;
  }
  std::expected<std::shared_ptr<tavo::transport::hid::HidApi>, tavo::protocol::BridgeError>
  hid_api() override;
};

}  // namespace sim
