/*
 * Lists USB devices from sysfs and derives each one's location path from where its folder really
 * lies. The bus folder is flat and its entries are links, so `list_usb_devices` resolves each link
 * and hands the part below the device tree to `location_path_of`. That function turns the folders
 * above the root hub into parent pieces and the device's own name into ports. Missing files and
 * malformed numbers become empty optionals, and only unreadable identifiers drop a device.
 */
#include "platform/usb/sysfs_usb.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>

#include "util/split_text.h"

namespace tavo::platform::usb {

namespace {

namespace fs = std::filesystem;

using util::split;

// The whole text must be one number that fits T. Empty text, "12x", a "0x" prefix or a leading
// space gives none, and so does "300" for an 8-bit value.
template <typename T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "usb1" matches; plain "usb" does not, because `all_digits` refuses empty text.
bool is_root_hub(std::string_view name) {
  return name.starts_with("usb") && all_digits(name.substr(3));
}

// "pci0000:00" -> "PCIROOT(0)"
std::optional<std::string> pci_root(std::string_view name) {
  if (!name.starts_with("pci")) return std::nullopt;
  const auto parts = split(name.substr(3), ':');
  if (parts.size() != 2) return std::nullopt;
  const auto domain = parse_number<unsigned>(parts[0], 16);
  const auto bus = parse_number<unsigned>(parts[1], 16);
  if (!domain || !bus) return std::nullopt;
  // Domain and bus fold into one hex number: "pci0000:40" gives PCIROOT(40), and "pci0001:00"
  // would give PCIROOT(100).
  return fmt::format("PCIROOT({:X})", *domain * 256 + *bus);
}

// "0000:00:14.0" -> "PCI(1400)"
std::optional<std::string> pci_function(std::string_view name) {
  const auto parts = split(name, ':');
  if (parts.size() != 3) return std::nullopt;
  const auto slot = split(parts[2], '.');
  // Domain and bus must be valid hex for the name to count as a PCI function, but they do not
  // enter the result.
  if (slot.size() != 2 || !parse_number<unsigned>(parts[0], 16) ||
      !parse_number<unsigned>(parts[1], 16))
    return std::nullopt;
  const auto device = parse_number<unsigned>(slot[0], 16);
  const auto function = parse_number<unsigned>(slot[1], 16);
  // The limit keeps both values at two hex digits, so the four digits split in only one way:
  // "01.3" gives PCI(0103).
  if (!device || !function || *device > 0xFF || *function > 0xFF) return std::nullopt;
  return fmt::format("PCI({:02X}{:02X})", *device, *function);
}

// '#' separates the pieces of a location path and parentheses enclose their values, so a kernel
// name that holds them must not pass them on: "a#b(1)" becomes SYS(a_b_1_).
std::string other_parent(std::string_view name) {
  std::string text(name);
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '#' || c == '(' || c == ')'; }, '_');
  return "SYS(" + text + ")";
}

std::optional<std::string> read_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  // An empty file gives none, while a file with just a newline gives an empty string.
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

template <typename T>
std::optional<T> read_number(const fs::path& file, int base) {
  const auto line = read_line(file);
  if (!line) return std::nullopt;
  return parse_number<T>(*line, base);
}

}  // namespace

// For "pci0000:00/0000:00:14.0/usb1/1-2/1-2.3" the two parts before "usb1" give the PCI pieces,
// and "2.3" from the last part gives #USB(2)#USB(3). The folder "1-2" in between is not read.
std::optional<std::string> location_path_of(std::string_view relative) {
  const auto parts = split(relative, '/');
  const auto hub = std::find_if(parts.begin(), parts.end(), is_root_hub);
  // A path that ends at the root hub has no port to name, so it gives none, like a path without a
  // hub.
  if (hub == parts.end() || hub + 1 == parts.end()) return std::nullopt;
  // The device's own name holds the port of every hub on its way: "1-2.3".
  const std::string_view name = parts.back();
  const auto dash = name.find('-');
  // A colon marks an interface such as "1-2:1.0", which is not a device of its own.
  if (dash == std::string_view::npos || name.find(':') != std::string_view::npos)
    return std::nullopt;
  std::string path;
  for (auto it = parts.begin(); it != hub; ++it) {
    if (it->empty()) continue;
    // Only the first part may be a PCI root; the same name deeper down falls through to the SYS
    // form.
    std::string piece = it == parts.begin() && pci_root(*it) ? *pci_root(*it)
                        : pci_function(*it)                  ? *pci_function(*it)
                                                             : other_parent(*it);
    path += piece;
    path += '#';
  }
  // The 0 is fixed: the hub's kernel number is left out, so "usb5" gives USBROOT(0) as well.
  path += "USBROOT(0)";
  for (const auto port : split(name.substr(dash + 1), '.')) {
    const auto number = parse_number<unsigned>(port, 10);
    if (!number) return std::nullopt;
    path += fmt::format("#USB({})", *number);
  }
  return path;
}

std::vector<SysfsUsbDevice> list_usb_devices(const fs::path& sysfs_root) {
  std::vector<SysfsUsbDevice> devices;
  std::error_code error;
  std::error_code tree_error;
  // Resolved the same way as each device folder below; otherwise a root reached through a link
  // would not match as their prefix.
  const fs::path device_tree = fs::weakly_canonical(sysfs_root / "devices", tree_error);
  // The error_code forms keep this from throwing on a missing folder: the loop then never starts
  // and the list is empty. An error while advancing ends the list with the devices read so far.
  for (fs::directory_iterator it(sysfs_root / "bus/usb/devices", error), end; !error && it != end;
       it.increment(error)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.find(':') != std::string::npos || is_root_hub(name)) continue;
    const fs::path folder = entry.path();
    // sysfs writes the identifiers in hex without a prefix, but busnum and devnum in decimal,
    // hence the different bases.
    const auto vendor = read_number<std::uint16_t>(folder / "idVendor", 16);
    const auto product = read_number<std::uint16_t>(folder / "idProduct", 16);
    if (!vendor || !product) continue;
    SysfsUsbDevice device{
        .name = name,
        .vendor_id = *vendor,
        .product_id = *product,
        .bus_number = read_number<std::uint8_t>(folder / "busnum", 10),
        .address = read_number<std::uint8_t>(folder / "devnum", 10),
        .serial = read_line(folder / "serial"),
        .location_path = std::nullopt,
    };
    std::error_code ignored;
    // Following the link is what reveals the parents. If it fails, the device is still listed,
    // without a location path.
    const fs::path real = fs::canonical(folder, ignored);
    if (!ignored && !tree_error) {
      const fs::path relative = real.lexically_relative(device_tree);
      // A first part of ".." means the folder lies outside the device tree, so its parts would not
      // be the device's chain of parents.
      if (!relative.empty() && *relative.begin() != "..")
        device.location_path = location_path_of(relative.generic_string());
    }
    devices.push_back(std::move(device));
  }
  // Directory order is unspecified, so sorting makes the result repeatable. Names compare as text:
  // "1-10" comes before "1-2".
  std::sort(devices.begin(), devices.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return devices;
}

}  // namespace tavo::platform::usb
