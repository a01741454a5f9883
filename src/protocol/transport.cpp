#include "protocol/transport.h"

#include <array>

namespace tavo::protocol {

namespace {

constexpr std::array<std::string_view, 5> kNames = {"UsbDravon", "UsbGeneric", "UsbHidApi",
                                                    "Bluetooth", "SpectroVis"};

}  // namespace

std::string_view transport_name(Transport transport) {
  const auto index = static_cast<std::size_t>(transport);
  return index < kNames.size() ? kNames[index] : std::string_view("Transport");
}

void fmt_debug(std::string& out, Transport transport) {
  const auto index = static_cast<std::size_t>(transport);
  if (index < kNames.size())
    out.append(kNames[index]);
  else
    out.append(fmt::format("Transport({})", index));
}

}  // namespace tavo::protocol
