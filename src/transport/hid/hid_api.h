// The narrow seam over hidapi through which the HID transport lists, opens,
// reads and writes HID devices: `make_hidraw_api` (hid_hidraw.h) on Linux,
// the fake hidapi of tests/sim in tests.
//
// Errors are hidapi's texts. A `HidApi` is used by the back-end thread; each
// `HidDevice` by the one device thread that owns it (destroying it closes the
// device).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/debug_text.h"

namespace tavo::transport::hid {

enum class HidBusType : std::uint8_t { Unknown, Usb, Bluetooth, I2c, Spi };

// "Unknown", "Usb", "Bluetooth", "I2c", "Spi"
std::string_view bus_type_name(HidBusType bus_type);
void fmt_debug(std::string& out, HidBusType bus_type);

// One device as hidapi enumerates it.
struct HidDeviceRecord {
  std::string path;  // the path's bytes, without the terminating NUL
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;  // none when hidapi has none
  std::uint16_t release_number = 0;
  std::optional<std::string> manufacturer_string;
  std::optional<std::string> product_string;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  int interface_number = -1;
  HidBusType bus_type = HidBusType::Usb;

  // "HidDeviceInfo { path: "/dev/hidraw0", vendor_id: 2000, product_id: 3, ... }"
  void fmt_debug(std::string& out) const;
};

class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Reads one input report into `buffer`, waiting at most `timeout_ms`
  // (0: no wait): the bytes read, 0 when no report came.
  virtual std::expected<std::size_t, std::string> read_timeout(std::span<std::uint8_t> buffer,
                                                               int timeout_ms) = 0;
  // Sends one output report (report number first): the bytes written.
  virtual std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report) = 0;
};

class HidApi {
 public:
  virtual ~HidApi() = default;
  // Every HID device present (no vendor or product filter).
  virtual std::expected<std::vector<HidDeviceRecord>, std::string> enumerate() = 0;
  virtual std::expected<std::unique_ptr<HidDevice>, std::string> open_path(
      std::string_view path) = 0;
  virtual std::expected<std::unique_ptr<HidDevice>, std::string> open(
      std::uint16_t vendor_id, std::uint16_t product_id,
      const std::optional<std::string>& serial_number) = 0;
};

}  // namespace tavo::transport::hid

template <>
struct fmt::formatter<tavo::transport::hid::HidDeviceRecord> : tavo::util::DebugFormatter {};
