/*
 * Adapts hidapi's C calls to the HidApi and HidDevice interfaces, turning null handles and
 * negative counts into std::expected errors with a text. The factory passes the result of hid_init
 * to a HidrawApi, which refuses to enumerate or open unless that result is 0. A successful open
 * yields a HidrawDevice, which owns the hidapi handle and closes it on destruction.
 */
#include "transport/hid/hid_hidraw.h"

#include <hidapi.h>

#include <climits>
#include <mutex>

#include "util/utf8.h"

namespace tavo::transport::hid {

namespace {

// Null stays distinct from an empty string, so an absent serial number ends up as nullopt. The
// cast takes one wchar_t as one code point, as on Linux, where wchar_t has 32 bits.
std::optional<std::string> narrow(const wchar_t* text) {
  if (!text) return std::nullopt;
  std::string out;
  for (; *text; ++text) tavo::util::utf8::append(out, static_cast<char32_t>(*text));
  return out;
}

std::wstring widen(std::string_view text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = tavo::util::utf8::decode(text.substr(i));
    // A byte that does not decode costs one replacement character and the scan resumes at the next
    // byte: the bytes 41 FF 42 give three wide characters.
    if (!decoded) {
      out.push_back(static_cast<wchar_t>(tavo::util::utf8::kReplacementCodePoint));
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(decoded->value));
    i += decoded->length;
  }
  return out;
}

// A null `device` asks hidapi for its last global error, the one to read after a failed init or
// open, when there is no handle yet.
std::string error_text(hid_device* device, std::string_view fallback) {
  auto text = narrow(hid_error(device));
  return text && !text->empty() ? *text : std::string(fallback);
}

HidBusType bus_type_of(hid_bus_type type) {
  switch (type) {
    case HID_API_BUS_USB:
      return HidBusType::Usb;
    case HID_API_BUS_BLUETOOTH:
      return HidBusType::Bluetooth;
    case HID_API_BUS_I2C:
      return HidBusType::I2c;
    case HID_API_BUS_SPI:
      return HidBusType::Spi;
    default:
      return HidBusType::Unknown;
  }
}

class HidrawDevice final : public HidDevice {
 public:
  explicit HidrawDevice(hid_device* device) : device_(device) {}
  ~HidrawDevice() override { hid_close(device_); }

  std::expected<std::size_t, std::string> read_timeout(std::span<std::uint8_t> buffer,
                                                       int timeout_ms) override {
    const int count = hid_read_timeout(device_, buffer.data(), buffer.size(), timeout_ms);
    if (count < 0) return std::unexpected(error_text(device_, "hid_read_timeout failed"));
    // A count of 0 is a success too: no report came within `timeout_ms`. hidapi reads -1 as a wait
    // without limit.
    return static_cast<std::size_t>(count);
  }

  // hidapi takes the first byte of `report` as the report number, 0 for a device that does not
  // number its reports.
  std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report) override {
    const int count = hid_write(device_, report.data(), report.size());
    if (count < 0) return std::unexpected(error_text(device_, "hid_write failed"));
    return static_cast<std::size_t>(count);
  }

 private:
  // Owned, and not null: both open methods check the handle before they build this object.
  hid_device* device_;
};

class HidrawApi final : public HidApi {
 public:
  explicit HidrawApi(int init_status) : init_status_(init_status) {}

  std::expected<std::vector<HidDeviceRecord>, std::string> enumerate() override {
    if (init_status_ != 0) return std::unexpected(error_text(nullptr, "hid_init failed"));
    // hidapi answers "no devices" with an empty list (null) as well.
    hid_device_info* list = hid_enumerate(0, 0);
    std::vector<HidDeviceRecord> records;
    for (const hid_device_info* info = list; info; info = info->next) {
      records.push_back(HidDeviceRecord{
          .path = info->path ? std::string(info->path) : std::string(),
          .vendor_id = info->vendor_id,
          .product_id = info->product_id,
          .serial_number = narrow(info->serial_number),
          .release_number = info->release_number,
          .manufacturer_string = narrow(info->manufacturer_string),
          .product_string = narrow(info->product_string),
          .usage_page = info->usage_page,
          .usage = info->usage,
          .interface_number = info->interface_number,
          .bus_type = bus_type_of(info->bus_type),
      });
    }
    // Freed only after the loop, since `info` points into the list; the records hold their own
    // copies of the strings.
    hid_free_enumeration(list);
    return records;
  }

  std::expected<std::unique_ptr<HidDevice>, std::string> open_path(std::string_view path) override {
    if (init_status_ != 0) return std::unexpected(error_text(nullptr, "hid_init failed"));
    // A string_view need not end in NUL, which hid_open_path relies on.
    const std::string terminated(path);
    hid_device* device = hid_open_path(terminated.c_str());
    if (!device) return std::unexpected(error_text(nullptr, "hid_open_path failed"));
    return std::make_unique<HidrawDevice>(device);
  }

  std::expected<std::unique_ptr<HidDevice>, std::string> open(
      std::uint16_t vendor_id, std::uint16_t product_id,
      const std::optional<std::string>& serial_number) override {
    if (init_status_ != 0) return std::unexpected(error_text(nullptr, "hid_init failed"));
    const std::wstring serial = serial_number ? widen(*serial_number) : std::wstring();
    // Null lets hidapi take the first device with this vendor and product id; otherwise the serial
    // number has to match as well.
    hid_device* device = hid_open(vendor_id, product_id, serial_number ? serial.c_str() : nullptr);
    if (!device) return std::unexpected(error_text(nullptr, "hid_open failed"));
    return std::make_unique<HidrawDevice>(device);
  }

 private:
  int init_status_;
};

}  // namespace

std::shared_ptr<HidApi> make_hidraw_api() {
  // The static keeps the first result, so a failed init is not tried again and later HidrawApi
  // objects report it too.
  static const int init_status = hid_init();
  return std::make_shared<HidrawApi>(init_status);
}

}  // namespace tavo::transport::hid
