/*
 * Supplies the names, payload readers and debug text of `BridgeError`, and turns the errors of
 * lower layers into it. The payload is a variant, so the readers ask for the type they want and
 * return none for another one. The conversion functions at the end each fix the kind and the
 * wording, so call sites pass on only what the lower layer reported.
 */
#include "protocol/bridge_error.h"

#include <array>

#include "protocol/enum_names.h"
#include "util/utf8.h"

namespace tavo::protocol {

namespace {

// The names must stand in the order of Kind's values. Too many entries do not compile, but too few
// do and leave empty names at the end, so a new kind needs its value, its name here and a higher
// `kKindCount`.
constexpr std::array<std::string_view, BridgeError::kKindCount> kBridgeErrorNames = {
    "WebsocketError",
    "NotFound",
    "WouldBlock",
    "SensorNotSampling",
    "InvalidParameters",
    "WebsocketServerError",
    "InvalidSensorBackend",
    "SensorNotReadyToConnect",
    "SensorHasDisconnected",
    "SensorDataParseIntError",
    "SensorReadTimeout",
    "IncompleteRead",
    "Win",
    "UsbAllocLayoutError",
    "UsbLibusbError",
    "ResponseDecodeError",
    "HidApiErrorString",
    "BleSubsystemError",
    "BleSensorNotFound",
    "KySensorDeviceError",
    "KySensorSampleError",
    "KySensorRebooting",
    "GoDirectError",
    "SpectroVisError",
    "SpectroVisNotCalibrated",
    "SensorOpenError",
    "FailedUpdateDeviceChanged",
    "FailedUpdateDeviceMissing",
    "SensorStartTimeError",
    "BackendNotAvailable",
    "BackendFailed",
    "TavoUiEventLoopError",
    "SystemIoError",
    "ThreadClosed",
    "UnknownOrOther",
    "DeviceLockedByAnotherProcess",
};

// UTF-8 of a wide (UTF-32 on this platform) text; invalid code points become U+FFFD.
std::string wide_to_utf8(const wchar_t* text) {
  std::string out;
  // Stops at the terminating zero, so the text must not be null; `hidapi_error` checks that before
  // calling.
  for (; *text; ++text) util::utf8::append(out, static_cast<char32_t>(*text));
  return out;
}

}  // namespace

std::string_view BridgeError::name(Kind kind) { return enum_name(kBridgeErrorNames, kind, "BridgeError"); }

std::optional<std::uint16_t> BridgeError::expected() const {
  // get_if gives null when the variant holds another type, so a different kind of error yields
  // none instead of throwing.
  if (const auto* info = std::get_if<IncompleteReadInfo>(&payload_)) return info->expected;
  return std::nullopt;
}

std::optional<FirmwareUpdateError> BridgeError::firmware_update_error() const {
  if (const auto* error = std::get_if<FirmwareUpdateError>(&payload_)) return *error;
  return std::nullopt;
}

std::optional<TransportKind> BridgeError::transport() const {
  if (const auto* transport = std::get_if<TransportKind>(&payload_)) return *transport;
  return std::nullopt;
}

void BridgeError::fmt_debug(std::string& out) const {
  // The one payload shown with a field name. It returns here so that the tuple form below does not
  // write the name a second time.
  if (const auto* info = std::get_if<IncompleteReadInfo>(&payload_)) {
    tavo::util::DebugRecord(out, name(kind_)).field("expected", info->expected);
    return;
  }
  tavo::util::DebugTuple tuple(out, name(kind_));
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        // An empty payload adds no field, which leaves the bare name. IncompleteReadInfo is
        // handled above, but visit compiles this lambda for every alternative, so it must be
        // excluded here as well.
        if constexpr (!std::is_same_v<P, std::monostate> && !std::is_same_v<P, IncompleteReadInfo>)
          tuple.field(payload);
      },
      payload_);
}

BridgeError io_error(const std::error_code& error) {
  // The number is an operating-system code only in these two categories; for ENOENT on Linux the
  // text is "No such file or directory (os error 2)". In another category the value would mislead,
  // so only the message is kept.
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return BridgeError::SystemIoError(
        fmt::format("{} (os error {})", error.message(), error.value()));
  return BridgeError::SystemIoError(error.message());
}

BridgeError io_error(const std::system_error& error) {
  return BridgeError::SystemIoError(error.what());
}

BridgeError hidapi_error(std::string_view message) {
  return BridgeError::HidApiErrorString(std::string(message));
}

BridgeError hidapi_error(const wchar_t* message) {
  // The null check must come before the conversion, which reads the text at once.
  return BridgeError::HidApiErrorString(message ? wide_to_utf8(message) : "unknown hidapi error");
}

BridgeError win_error(std::uint32_t code, std::string_view message) {
  // The code is padded to eight uppercase hex digits: 5 with "Denied" gives "Denied (0x00000005)".
  return BridgeError::Win(fmt::format("{} (0x{:08X})", message, code));
}

BridgeError record_decode_error(std::string_view message) {
  return BridgeError::ResponseDecodeError(std::string(message));
}

BridgeError zip_error(std::string_view message) {
  // There is no kind for archive errors, so only the text tells them apart from others of this
  // kind.
  return BridgeError::UnknownOrOther(std::string(message));
}

// Has the same text as `unknown_closed_channel`; only the kind shows which sort of channel was
// closed.
BridgeError backend_failed_closed_channel() {
  return BridgeError::BackendFailed(std::string(kClosedChannelText));
}

BridgeError unknown_closed_channel() {
  return BridgeError::UnknownOrOther(std::string(kClosedChannelText));
}

}  // namespace tavo::protocol
