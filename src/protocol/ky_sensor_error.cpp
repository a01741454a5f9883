/*
 * Tells which Ky sensor error kinds carry a text and what each is called; the shared base class
 * asks both when it formats an error.
 */
#include "protocol/ky_sensor_error.h"

#include <array>

#include "protocol/enum_names.h"

namespace tavo::protocol {

namespace {

// Names stand in tag order, 0 to 11.
constexpr std::array<std::string_view, 12> kKyErrorNames = {
    "ReadError",    "NoBytes",         "Timeout",         "SamplerStopped",
    "Other",        "CommandResponse", "InquiryResponse", "BootLoaderResponse",
    "FailedUpdate", "FirmwareFormat",  "SendEventError",  "DeviceLocked"};

}  // namespace

bool KySensorError::has_text(Kind kind) {
  switch (kind) {
    case Kind::ReadError:
    case Kind::SamplerStopped:
    case Kind::Other:
    case Kind::CommandResponse:
    case Kind::InquiryResponse:
    case Kind::BootLoaderResponse:
      return true;
    // Kinds that land here are printed without their text.
    default:
      return false;
  }
}

std::string_view KySensorError::name(Kind kind) { return enum_name(kKyErrorNames, kind, "KySensorError"); }

}  // namespace tavo::protocol
