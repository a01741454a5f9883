// The Ky sensor code's error kind (wrapped whole by BridgeError::KySensorDeviceError).
//
// Variants in order, with their tag: ReadError(text) 0, NoBytes 1, Timeout 2,
// SamplerStopped(text) 3, Other(text) 4, CommandResponse(text) 5,
// InquiryResponse(text) 6, BootLoaderResponse(text) 7, FailedUpdate 8,
// FirmwareFormat 9, SendEventError 10, DeviceLocked 11.
// Debug and display text: the bare name, or the name with its text quoted in
// parentheses: CommandResponse("bad reply").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/kind_text_error.h"
#include "util/debug_text.h"

namespace tavo::protocol {

enum class KySensorErrorKind : std::uint8_t {
  ReadError = 0,
  NoBytes = 1,
  Timeout = 2,
  SamplerStopped = 3,
  Other = 4,
  CommandResponse = 5,
  InquiryResponse = 6,
  BootLoaderResponse = 7,
  FailedUpdate = 8,
  FirmwareFormat = 9,
  SendEventError = 10,
  DeviceLocked = 11,
};

class KySensorError : public KindTextError<KySensorError, KySensorErrorKind> {
 public:
  static KySensorError ReadError(std::string text) { return {Kind::ReadError, std::move(text)}; }
  static KySensorError NoBytes() { return {Kind::NoBytes, {}}; }
  static KySensorError Timeout() { return {Kind::Timeout, {}}; }
  static KySensorError SamplerStopped(std::string text) {
    return {Kind::SamplerStopped, std::move(text)};
  }
  static KySensorError Other(std::string text) { return {Kind::Other, std::move(text)}; }
  static KySensorError CommandResponse(std::string text) {
    return {Kind::CommandResponse, std::move(text)};
  }
  static KySensorError InquiryResponse(std::string text) {
    return {Kind::InquiryResponse, std::move(text)};
  }
  static KySensorError BootLoaderResponse(std::string text) {
    return {Kind::BootLoaderResponse, std::move(text)};
  }
  static KySensorError FailedUpdate() { return {Kind::FailedUpdate, {}}; }
  static KySensorError FirmwareFormat() { return {Kind::FirmwareFormat, {}}; }
  static KySensorError SendEventError() { return {Kind::SendEventError, {}}; }
  static KySensorError DeviceLocked() { return {Kind::DeviceLocked, {}}; }

  // Whether variants of `kind` carry a text.
  static bool has_text(Kind kind);
  static std::string_view name(Kind kind);

  bool operator==(const KySensorError&) const = default;

 private:
  KySensorError(Kind kind, std::string text) : KindTextError(kind, std::move(text)) {}
};

}  // namespace tavo::protocol

template <>
struct fmt::formatter<tavo::protocol::KySensorError> : tavo::util::DebugFormatter {};
