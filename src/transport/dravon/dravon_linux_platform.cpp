/*
 * Lists the maker's devices from sysfs under Windows-shaped paths and opens them through libusb.
 * The two halves meet in a map from path to bus number and address, which a listing rebuilds and
 * an open looks up. A device can therefore be opened only after a listing that contained it, and
 * by exactly the path given there.
 */
#include "transport/dravon/dravon_linux_platform.h"

#include <algorithm>

#include "platform/usb/libusb_device_io.h"
#include "platform/usb/sysfs_usb.h"
#include "transport/usb_ids.h"

namespace tavo::transport::dravon {

namespace {

// Bytes above 0x7F fail whether char is signed or not: as negative values they miss the lower
// bound, otherwise the upper one.
bool plain_serial(std::string_view serial) {
  return !serial.empty() && std::all_of(serial.begin(), serial.end(), [](char c) {
    return c > 0x20 && c < 0x7F && c != ',' && c != '#' && c != '\\' && c != '/';
  });
}

}  // namespace

std::string instance_text(const std::optional<std::string>& serial, std::string_view name) {
  if (serial && plain_serial(*serial)) return *serial;
  std::string text = "&";
  // "#" separates the parts of an interface path and must not appear inside one. Serial "KY WOK#1"
  // on device "1-4" gives "&1-4".
  for (char c : name) text.push_back(c == '#' || c == '\\' || c == '/' ? '_' : c);
  return text;
}

std::expected<std::vector<std::expected<DravonInterface, protocol::BridgeError>>,
              protocol::BridgeError>
LinuxDravonPlatform::list_interfaces() {
  listed_.clear();
  std::vector<std::expected<DravonInterface, protocol::BridgeError>> interfaces;
  for (const auto& device : platform::usb::list_usb_devices(sysfs_root_)) {
    if (device.vendor_id != kMakerVendorId || device.product_id != kDravonProductId) continue;
    // Without an address the device could not be opened later, so it becomes an error entry and
    // the others are still listed.
    if (!device.bus_number || !device.address) {
      interfaces.push_back(std::unexpected(protocol::win_error(
          win32::kFileNotFound,
          fmt::format("sysfs gives no bus number or address for USB device {}", device.name))));
      continue;
    }
    DravonInterface found{
        .path = interface_path(device.vendor_id, device.product_id,
                               instance_text(device.serial, device.name)),
        .location_paths = std::nullopt,
    };
    if (device.location_path) found.location_paths = std::vector{*device.location_path};
    // Stored before the move below empties the path.
    listed_[found.path] = Address{*device.bus_number, *device.address};
    interfaces.push_back(std::move(found));
  }
  return interfaces;
}

std::expected<std::unique_ptr<DravonPort>, PortError> LinuxDravonPlatform::open(
    std::u16string_view path) {
  // Looked up before libusb is checked, so an unknown path is "not found" even where nothing could
  // be opened.
  const auto found = listed_.find(path);
  if (found == listed_.end())
    return std::unexpected(
        PortError{win32::kFileNotFound, "The system cannot find the file specified."});
  if (!libusb_) {
    return std::unexpected(
        PortError{win32::kNotSupported, "The request is not supported (libusb is not available)."});
  }
  auto io =
      platform::usb::LibusbDeviceIo::open(libusb_, found->second.bus_number, found->second.address);
  if (!io) return std::unexpected(port_error_from_libusb(io.error()));
  return std::make_unique<DravonPort>(std::move(*io));
}

}  // namespace tavo::transport::dravon
