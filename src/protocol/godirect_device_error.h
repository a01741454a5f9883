// The GoDirect code's error kind (wrapped whole by BridgeError::GoDirectError).
//
// Variants in order, with their tag: InitialisationFailed 0, DeviceClosed(text) 1,
// UsbConnection(text) 2, UnsupportedMode(text) 3, DeviceNotSampling 4,
// OtherError(text) 5, DeviceResponseError(text) 6, UnknownError 7.
// Debug and display text: the bare name, or the name with its text quoted in
// parentheses: DeviceClosed("gone").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/kind_text_error.h"
#include "util/debug_text.h"

namespace tavo::protocol {

enum class GoDirectDeviceErrorKind : std::uint8_t {
  InitialisationFailed = 0,
  DeviceClosed = 1,
  UsbConnection = 2,
  UnsupportedMode = 3,
  DeviceNotSampling = 4,
  OtherError = 5,
  DeviceResponseError = 6,
  UnknownError = 7,
};

class GoDirectDeviceError : public KindTextError<GoDirectDeviceError, GoDirectDeviceErrorKind> {
 public:
  static GoDirectDeviceError InitialisationFailed() { return {Kind::InitialisationFailed, {}}; }
  static GoDirectDeviceError DeviceClosed(std::string text) {
    return {Kind::DeviceClosed, std::move(text)};
  }
  static GoDirectDeviceError UsbConnection(std::string text) {
    return {Kind::UsbConnection, std::move(text)};
  }
  static GoDirectDeviceError UnsupportedMode(std::string text) {
    return {Kind::UnsupportedMode, std::move(text)};
  }
  static GoDirectDeviceError DeviceNotSampling() { return {Kind::DeviceNotSampling, {}}; }
  static GoDirectDeviceError OtherError(std::string text) {
    return {Kind::OtherError, std::move(text)};
  }
  static GoDirectDeviceError DeviceResponseError(std::string text) {
    return {Kind::DeviceResponseError, std::move(text)};
  }
  static GoDirectDeviceError UnknownError() { return {Kind::UnknownError, {}}; }

  // Whether variants of `kind` carry a text.
  static bool has_text(Kind kind);
  static std::string_view name(Kind kind);

  bool operator==(const GoDirectDeviceError&) const = default;

 private:
  GoDirectDeviceError(Kind kind, std::string text) : KindTextError(kind, std::move(text)) {}
};

}  // namespace tavo::protocol

template <>
struct fmt::formatter<tavo::protocol::GoDirectDeviceError> : tavo::util::DebugFormatter {};
