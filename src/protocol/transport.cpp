/*
 * Gives a transport's name and its debug text, both taken from one table through the shared enum
 * helpers, so a renamed entry changes both together.
 */
#include "protocol/transport.h"

#include <array>

#include "protocol/enum_names.h"

namespace tavo::protocol {

namespace {

constexpr std::array<std::string_view, 5> kNames = {"UsbDravon", "UsbGeneric", "UsbHidApi",
                                                    "Bluetooth", "SpectroVis"};

}  // namespace

std::string_view transport_name(Transport transport) {
  return enum_name(kNames, transport, "Transport");
}

void fmt_debug(std::string& out, Transport transport) {
  append_enum_debug(out, kNames, transport, "Transport");
}

}  // namespace tavo::protocol
