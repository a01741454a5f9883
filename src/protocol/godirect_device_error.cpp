/*
 * Names GoDirect error kinds and tells which of them carry text.
 */
#include "protocol/godirect_device_error.h"

#include <array>

#include "protocol/enum_names.h"

namespace tavo::protocol {

namespace {

// Indexed by the numeric value of Kind, so the order matters; index 8 or above yields the fallback
// "GoDirectDeviceError".
constexpr std::array<std::string_view, 8> kGoDirectErrorNames = {
    "InitialisationFailed", "DeviceClosed", "UsbConnection",       "UnsupportedMode",
    "DeviceNotSampling",    "OtherError",   "DeviceResponseError", "UnknownError"};

}  // namespace

bool GoDirectDeviceError::has_text(Kind kind) {
  switch (kind) {
    case Kind::DeviceClosed:
    case Kind::UsbConnection:
    case Kind::UnsupportedMode:
    case Kind::OtherError:
    case Kind::DeviceResponseError:
      return true;
    // A newly added kind counts as having no text until it is listed above.
    default:
      return false;
  }
}

std::string_view GoDirectDeviceError::name(Kind kind) {
  return enum_name(kGoDirectErrorNames, kind, "GoDirectDeviceError");
}

}  // namespace tavo::protocol
