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

#include "util/debug_text.h"

namespace tavo::protocol {

class GoDirectDeviceError {
 public:
  enum class Kind : std::uint8_t {
    InitialisationFailed = 0,
    DeviceClosed = 1,
    UsbConnection = 2,
    UnsupportedMode = 3,
    DeviceNotSampling = 4,
    OtherError = 5,
    DeviceResponseError = 6,
    UnknownError = 7,
  };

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

  Kind kind() const { return kind_; }
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_); }
  // The text payload; empty for variants without one.
  const std::string& text() const { return text_; }

  void fmt_debug(std::string& out) const;
  void fmt(std::string& out) const { fmt_debug(out); }
  std::string to_string() const { return tavo::util::debug_text(*this); }

  bool operator==(const GoDirectDeviceError&) const = default;

 private:
  GoDirectDeviceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace tavo::protocol

template <>
struct fmt::formatter<tavo::protocol::GoDirectDeviceError> : tavo::util::DebugFormatter {};
