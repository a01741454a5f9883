// USB identifiers of the maker's devices, shared by the libusb hot-plug
// watcher, the Dravon transport, and the driver check.
#pragma once

#include <cstdint>

namespace tavo::transport {

// The maker's USB vendor identifier.
inline constexpr std::uint16_t kMakerVendorId = 0x2D3C;
// The product identifier of the maker's devices behind the Dravon driver.
inline constexpr std::uint16_t kDravonProductId = 0x0001;

}  // namespace tavo::transport
