#include "protocol/firmware_update_error.h"

#include <array>

namespace tavo::protocol {

namespace {

constexpr std::array<std::string_view, 6> kNames = {
    "BootProtocol", "NoFirmwareFile", "InvalidFirmware", "DeviceMissingFirmware",
    "Crc",          "InvalidHeader"};

}  // namespace

std::string_view firmware_update_error_name(FirmwareUpdateError error) {
  const auto index = static_cast<std::size_t>(error);
  return index < kNames.size() ? kNames[index] : std::string_view("FirmwareUpdateError");
}

void fmt_debug(std::string& out, FirmwareUpdateError error) {
  const auto index = static_cast<std::size_t>(error);
  if (index < kNames.size())
    out.append(kNames[index]);
  else
    out.append(fmt::format("FirmwareUpdateError({})", index));
}

}  // namespace tavo::protocol
