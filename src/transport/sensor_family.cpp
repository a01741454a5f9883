/*
 * Matches devices against the claims of sensor families by transport, USB identifiers or serial
 * prefix.
 */
#include "transport/sensor_family.h"

#include <algorithm>

namespace tavo::transport {

std::vector<SensorFamily> families_on(std::span<const SensorFamily> families,
                                      TransportKind transport) {
  std::vector<SensorFamily> on;
  std::copy_if(families.begin(), families.end(), std::back_inserter(on),
               [&](const SensorFamily& family) { return family.claim.transport == transport; });
  return on;
}

bool claims_usb_device(const DeviceClaim& claim, std::uint16_t vendor_id,
                       std::uint16_t product_id) {
  // The claim's transport is not looked at here, so callers must choose the families by transport
  // first.
  return (!claim.vendor_id || *claim.vendor_id == vendor_id) &&
         (!claim.product_id || *claim.product_id == product_id);
}

const SerialPrefix* claimed_serial_prefix(const DeviceClaim& claim, std::string_view serial) {
  // The first match wins, so a longer prefix must be listed before a shorter one that begins it.
  const auto found =
      std::find_if(claim.serial_prefixes.begin(), claim.serial_prefixes.end(),
                   [&](const SerialPrefix& prefix) { return serial.starts_with(prefix.prefix); });
  return found == claim.serial_prefixes.end() ? nullptr : &*found;
}

}  // namespace tavo::transport
