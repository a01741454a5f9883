#include "protocol/firmware_update_error.h"

#include <array>

#include "protocol/enum_names.h"

namespace tavo::protocol {

namespace {

constexpr std::array<std::string_view, 6> kNames = {
    "BootProtocol", "NoFirmwareFile", "InvalidFirmware", "DeviceMissingFirmware",
    "Crc",          "InvalidHeader"};

}  // namespace

std::string_view firmware_update_error_name(FirmwareUpdateError error) {
  return enum_name(kNames, error, "FirmwareUpdateError");
}

void fmt_debug(std::string& out, FirmwareUpdateError error) {
  append_enum_debug(out, kNames, error, "FirmwareUpdateError");
}

}  // namespace tavo::protocol
