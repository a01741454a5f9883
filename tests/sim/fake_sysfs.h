// A sysfs tree of USB devices in a temporary folder, removed with the object:
// device folders under <root>/devices/<controller path>/usbN/..., linked from
// <root>/bus/usb/devices/<name> as the kernel links them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

class FakeSysfs {
 public:
  FakeSysfs();
  ~FakeSysfs();
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Adds the device `name` ("1-2.3") below the root hub of `controller`
  // ("pci0000:00/0000:00:14.0"), with its attribute files; a missing serial
  // (or bus number, address) leaves that file out.
  void add_device(std::string_view controller, std::string_view name, std::uint16_t vendor_id,
                  std::uint16_t product_id, std::optional<std::string> serial,
                  std::optional<unsigned> bus_number, std::optional<unsigned> address);
  // Adds a folder and link for an interface ("1-2:1.0") or root hub ("usb1")
  // of `controller`, which listings leave out.
  void add_other(std::string_view controller, std::string_view name);

 private:
  std::filesystem::path root_;
};

}  // namespace sim
