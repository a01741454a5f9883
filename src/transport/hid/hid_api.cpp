/*
 * Produces the debug text of bus types and device records; the record passes its fields to a
 * `DebugRecord`, which writes into the caller's string.
 */
#include "transport/hid/hid_api.h"

#include "util/debug_text.h"

namespace tavo::transport::hid {

std::string_view bus_type_name(HidBusType bus_type) {
  switch (bus_type) {
    case HidBusType::Unknown:
      return "Unknown";
    case HidBusType::Usb:
      return "Usb";
    case HidBusType::Bluetooth:
      return "Bluetooth";
    case HidBusType::I2c:
      return "I2c";
    case HidBusType::Spi:
      return "Spi";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "Unknown";
}

void fmt_debug(std::string& out, HidBusType bus_type) { out.append(bus_type_name(bus_type)); }

void HidDeviceRecord::fmt_debug(std::string& out) const {
  // The printed name differs from the C++ type's name, so renaming the type does not change the
  // text.
  tavo::util::DebugRecord(out, "HidDeviceInfo")
      .field("path", path)
      .field("vendor_id", vendor_id)
      .field("product_id", product_id)
      .field("serial_number", serial_number)
      .field("release_number", release_number)
      .field("manufacturer_string", manufacturer_string)
      .field("product_string", product_string)
      .field("usage_page", usage_page)
      .field("usage", usage)
      .field("interface_number", interface_number)
      .field("bus_type", bus_type);
}

}  // namespace tavo::transport::hid
