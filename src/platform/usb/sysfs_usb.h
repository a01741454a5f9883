// The USB devices that sysfs lists under <root>/bus/usb/devices, with their
// place in the machine as a Windows-shaped location path.
//
// The location path names the host controller's chain of parents, its root
// hub and the port of each hub on the way down, e.g. a device at port 3 of a
// hub at port 2 of the root hub of the PCI controller 00:14.0 is
// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)". Parents that are not PCI
// show as "SYS(<kernel name>)". Pure file reads; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::platform::usb {

struct SysfsUsbDevice {
  std::string name;  // the kernel's name, "1-2.3"
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  // None when sysfs does not tell (the device cannot then be opened).
  std::optional<std::uint8_t> bus_number;
  std::optional<std::uint8_t> address;
  // The device's serial-number string as the kernel read it, if it has one.
  std::optional<std::string> serial;
  // None when the device's place cannot be worked out.
  std::optional<std::string> location_path;
};

// Every USB device (root hubs and interfaces left out) in name order; empty
// when sysfs has no USB bus. Devices whose identifiers cannot be read are left
// out.
std::vector<SysfsUsbDevice> list_usb_devices(const std::filesystem::path& sysfs_root = "/sys");

// The location path of the device whose sysfs folder, below <root>/devices,
// is `relative` (e.g. "pci0000:00/0000:00:14.0/usb1/1-2/1-2.3"); none when it
// does not lie below a root hub.
std::optional<std::string> location_path_of(std::string_view relative);

}  // namespace tavo::platform::usb
