#include "protocol/godirect_device_error.h"

#include <array>

namespace tavo::protocol {

namespace {

constexpr std::array<std::string_view, 8> kNames = {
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
    default:
      return false;
  }
}

std::string_view GoDirectDeviceError::name(Kind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : std::string_view("GoDirectDeviceError");
}

void GoDirectDeviceError::fmt_debug(std::string& out) const {
  tavo::util::DebugTuple tuple(out, name(kind_));
  if (has_text(kind_)) tuple.field(text_);
}

}  // namespace tavo::protocol
