// Why opening a Ky sensor for a firmware update failed (wrapped by
// BridgeError::SensorOpenError).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/debug_text.h"

namespace tavo::protocol {

enum class FirmwareUpdateError : std::uint8_t {
  BootProtocol = 0,
  NoFirmwareFile = 1,
  InvalidFirmware = 2,
  DeviceMissingFirmware = 3,
  Crc = 4,
  InvalidHeader = 5,
};

// Debug and display text: the bare name; a value outside the enumeration as
// "FirmwareUpdateError(<number>)".
void fmt_debug(std::string& out, FirmwareUpdateError error);

}  // namespace tavo::protocol

template <>
struct fmt::formatter<tavo::protocol::FirmwareUpdateError> : tavo::util::DebugFormatter {};
