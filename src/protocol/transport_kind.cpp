/*
 * Turns a transport kind into text, with both functions reading the same name table.
 */
#include "protocol/transport_kind.h"

#include <array>

#include "protocol/enum_names.h"

namespace tavo::protocol {

namespace {

// Listed in enumerator order: Bluetooth = 3 is the fourth entry, so a new enumerator needs its
// name here.
constexpr std::array<std::string_view, 5> kTransportNames = {"UsbDravon", "UsbGeneric", "UsbHidApi",
                                                    "Bluetooth", "SpectroVis"};

}  // namespace

std::string_view transport_name(TransportKind transport) {
  return enum_name(kTransportNames, transport, "Transport");
}

void fmt_debug(std::string& out, TransportKind transport) {
  append_enum_debug(out, kTransportNames, transport, "Transport");
}

}  // namespace tavo::protocol
