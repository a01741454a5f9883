/*
 * Turns a firmware update error into its debug text by looking its number up in a name table.
 */
#include "protocol/firmware_update_error.h"

#include <array>

#include "protocol/enum_names.h"

namespace tavo::protocol {

namespace {

// Order must follow the enumerator values: Crc is 4, so "Crc" stands at index 4.
constexpr std::array<std::string_view, 6> kUpdateErrorNames = {
    "BootProtocol", "NoFirmwareFile", "InvalidFirmware", "DeviceMissingFirmware",
    "Crc",          "InvalidHeader"};

}  // namespace

void fmt_debug(std::string& out, FirmwareUpdateError error) {
  append_enum_debug(out, kUpdateErrorNames, error, "FirmwareUpdateError");
}

}  // namespace tavo::protocol
