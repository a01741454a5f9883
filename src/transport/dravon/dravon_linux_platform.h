// The Dravon platform on Linux: the maker's devices behind the driver are the
// USB devices of the maker's vendor id and product id 1 that sysfs lists; a
// port is the device opened with libusb.
//
// The interface path's instance part is the device's serial number when it is
// a plain one (printable ASCII without space, ",", "#", "\" or "/"), otherwise
// "&" and the kernel's name of the device, as Windows makes one up for devices
// without a usable serial. Used by the back-end thread only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>

#include "platform/usb/libusb_context.h"
#include "transport/dravon/dravon_platform.h"

namespace tavo::transport::dravon {

class LinuxDravonPlatform final : public DravonPlatform {
 public:
  // Without a libusb context (libusb could not start) devices are listed but
  // cannot be opened.
  explicit LinuxDravonPlatform(std::shared_ptr<platform::usb::LibusbContext> libusb,
                               std::filesystem::path sysfs_root = "/sys")
      : libusb_(std::move(libusb)), sysfs_root_(std::move(sysfs_root)) {}

  std::expected<std::vector<std::expected<DravonInterface, protocol::BridgeError>>,
                protocol::BridgeError>
  list_interfaces() override;
  // Opens a device of the last listing.
  std::expected<std::unique_ptr<DravonPort>, PortError> open(std::u16string_view path) override;

 private:
  struct Address {
    std::uint8_t bus_number = 0;
    std::uint8_t address = 0;
  };

  std::shared_ptr<platform::usb::LibusbContext> libusb_;
  std::filesystem::path sysfs_root_;
  std::map<std::u16string, Address, std::less<>> listed_;
};

// The instance part of an interface path for a device with `serial` and kernel
// name `name`.
std::string instance_text(const std::optional<std::string>& serial, std::string_view name);

}  // namespace tavo::transport::dravon
