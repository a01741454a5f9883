/*
 * Builds a throwaway sysfs tree on disk for code that lists USB devices. Both add methods work out
 * the nested folder from the device name, write attribute files there and link the folder from
 * bus/usb/devices.
 */
#include "sim/fake_sysfs.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <fstream>

namespace sim {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& file, std::string_view text) {
  std::ofstream(file) << text << '\n';
}

// The folder of `name` below `controller`: the root hub, then every hub on the way.
fs::path device_folder(const fs::path& root, std::string_view controller, std::string_view name) {
  // Expects "usbN" or a name with a dash. "1-2.3:1.0" starts in usb1, adds "1-2" at the dot and
  // "1-2.3" at the colon, then stops, so the dot in "1.0" is not taken for a hub. The result ends
  // in usb1/1-2/1-2.3/1-2.3:1.0.
  const std::string text(name);
  if (text.starts_with("usb")) return root / "devices" / controller / text;
  const auto dash = text.find('-');
  fs::path folder = root / "devices" / controller / ("usb" + text.substr(0, dash));
  // "1-2.3" lies in "1-2", which lies in the root hub.
  std::string chain = text.substr(0, dash + 1);
  std::string ports = text.substr(dash + 1);
  std::size_t start = 0;
  while (true) {
    const auto dot = ports.find_first_of(".:", start);
    chain += ports.substr(start, dot == std::string::npos ? dot : dot - start);
    if (dot == std::string::npos) break;
    if (ports[dot] == ':') {  // an interface lies in its device's folder
      folder /= chain;
      break;
    }
    folder /= chain;
    chain += '.';
    start = dot + 1;
  }
  return folder / text;
}

}  // namespace

FakeSysfs::FakeSysfs() {
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string pattern = (fs::temp_directory_path() / "tavo-sysfs-XXXXXX").string();
  root_ = mkdtemp(pattern.data());
  fs::create_directories(root_ / "bus/usb/devices");
}

FakeSysfs::~FakeSysfs() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ignored);
}

void FakeSysfs::add_device(std::string_view controller, std::string_view name,
                           std::uint16_t vendor_id, std::uint16_t product_id,
                           std::optional<std::string> serial, std::optional<unsigned> bus_number,
                           std::optional<unsigned> address) {
  const fs::path folder = device_folder(root_, controller, name);
  fs::create_directories(folder);
  // Four hex digits with leading zeros and no prefix: 0x8f becomes "008f".
  write_file(folder / "idVendor", fmt::format("{:04x}", vendor_id));
  write_file(folder / "idProduct", fmt::format("{:04x}", product_id));
  if (serial) write_file(folder / "serial", *serial);
  if (bus_number) write_file(folder / "busnum", std::to_string(*bus_number));
  if (address) write_file(folder / "devnum", std::to_string(*address));
  fs::create_directory_symlink(folder, root_ / "bus/usb/devices" / name);
}

// Writes identifier files too, so a listing cannot leave the entry out merely because they are
// absent.
void FakeSysfs::add_other(std::string_view controller, std::string_view name) {
  const fs::path folder = device_folder(root_, controller, name);
  fs::create_directories(folder);
  write_file(folder / "idVendor", "1d6b");
  write_file(folder / "idProduct", "0002");
  fs::create_directory_symlink(folder, root_ / "bus/usb/devices" / name);
}

}  // namespace sim
