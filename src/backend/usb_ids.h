// USB identifiers of the maker's devices, shared by the libusb hot-plug
// watch, the Dravon back end and transport, and the driver check.
#pragma once

#include <cstdint>

namespace tavo::backend {

// The maker's USB vendor identifier.
inline constexpr std::uint16_t kMakerVendorId = 0x2D3C;
// The product identifier of the maker's devices behind the Dravon driver.
inline constexpr std::uint16_t kDravonProductId = 0x0001;

}  // namespace tavo::backend
