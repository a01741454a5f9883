// How a sensor is reached.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/debug_text.h"

namespace tavo::protocol {

enum class TransportKind : std::uint8_t {
  UsbDravon = 0,
  UsbGeneric = 1,
  UsbHidApi = 2,
  Bluetooth = 3,
  SpectroVis = 4,
};

// The variant's name: "UsbDravon", "UsbGeneric", "UsbHidApi", "Bluetooth", "SpectroVis"
// ("Transport" for a value outside the enumeration).
std::string_view transport_name(TransportKind transport);

// Debug text: the bare name; a value outside the enumeration as "Transport(<number>)".
void fmt_debug(std::string& out, TransportKind transport);

}  // namespace tavo::protocol

template <>
struct fmt::formatter<tavo::protocol::TransportKind> : tavo::util::DebugFormatter {};
