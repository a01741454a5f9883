#include "protocol/ky_sensor_error.h"

#include <array>

namespace tavo::protocol {

namespace {

constexpr std::array<std::string_view, 12> kNames = {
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
    default:
      return false;
  }
}

std::string_view KySensorError::name(Kind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : std::string_view("KySensorError");
}

void KySensorError::fmt_debug(std::string& out) const {
  tavo::util::DebugTuple tuple(out, name(kind_));
  if (has_text(kind_)) tuple.field(text_);
}

}  // namespace tavo::protocol
