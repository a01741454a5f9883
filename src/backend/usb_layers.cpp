/*
 * Provides the Linux USB layers, with one libusb context shared by the hot-plug source and the
 * Dravon platform. Whichever of the two is asked for first starts it through `started_context`,
 * which keeps the outcome for later calls. A failed start is an error for the hot-plug source, but
 * the Dravon platform is still built, with a null context. The HID layer does not use this
 * context.
 */
#include "backend/usb_layers.h"

#include <libusb.h>

#include <optional>

#include "platform/usb/libusb_context.h"
#include "transport/dravon/dravon_linux_platform.h"
#include "transport/hid/hid_hidraw.h"
#include "transport/libusb/libusb_hotplug.h"

namespace tavo::backend {

namespace {

using platform::usb::LibusbContext;
using protocol::BridgeError;

class LinuxUsbLayers final : public UsbLayers {
 public:
  bool libusb_can_detach_kernel_driver() const override {
    return libusb_has_capability(LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER) != 0;
  }
  bool libusb_has_hotplug() const override {
    return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
  }

  std::expected<std::shared_ptr<platform::usb::HotplugSource>, BridgeError> libusb() override {
    auto context = started_context();
    if (!context) return std::unexpected(context.error());
    return std::shared_ptr<platform::usb::HotplugSource>(*context);
  }

  std::shared_ptr<transport::dravon::DravonPlatform> dravon_platform() override {
    // Without libusb the sensors are listed but cannot be opened.
    return std::make_shared<transport::dravon::LinuxDravonPlatform>(
        started_context().value_or(nullptr));
  }

  std::expected<std::shared_ptr<transport::hid::HidApi>, BridgeError> hid_api() override {
    return transport::hid::make_hidraw_api();
  }

 private:
  std::expected<std::shared_ptr<LibusbContext>, BridgeError> started_context() {
    if (!context_) {
      int status = LIBUSB_SUCCESS;
      platform::usb::LibusbStartOptions options;
      options.init = [&status](libusb_context** context) {
        status = libusb_init(context);
        return status;
      };
      context_ = LibusbContext::start(std::move(options));
      // A libusb code recorded by the hook replaces the error from `start`; if `status` is still
      // success, the failure came from elsewhere and that error is kept.
      if (!*context_ && status != LIBUSB_SUCCESS)
        context_ = std::unexpected(transport::hotplug::libusb_error(status));
    }
    return *context_;
  }

  // Empty until the first need, then the context or the error. A failure is kept too, so the start
  // is not tried again.
  std::optional<std::expected<std::shared_ptr<LibusbContext>, BridgeError>> context_;
};

}  // namespace

std::shared_ptr<UsbLayers> linux_usb_layers() { return std::make_shared<LinuxUsbLayers>(); }

}  // namespace tavo::backend
