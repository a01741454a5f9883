// BridgeError: the bridge's program-wide error kind. Operations that can fail
// return std::expected<T, BridgeError>.
//
// 36 variants with a one-byte tag (Kind). Make one through the factory of the
// same name (BridgeError::SensorHasDisconnected("gone")); the nested error kinds
// convert implicitly (KySensorError -> KySensorDeviceError, GoDirectDeviceError
// -> GoDirectError, FirmwareUpdateError -> SensorOpenError).
//
// Debug text (also the display text, `fmt`, and what fmt::format("{}", e) gives):
// the bare variant name, or the name with its payload in parentheses, or for
// IncompleteRead a record:
//   NotFound, SensorHasDisconnected("abc"), SensorReadTimeout(Some(250ms)),
//   SensorReadTimeout(None), IncompleteRead { expected: 5 },
//   KySensorDeviceError(CommandResponse("x")), BackendNotAvailable(Bluetooth)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "protocol/firmware_update_error.h"
#include "protocol/godirect_device_error.h"
#include "protocol/ky_sensor_error.h"
#include "protocol/transport_kind.h"
#include "util/debug_text.h"

namespace tavo::protocol {

// The fixed text of a failed send on a closed internal queue.
inline constexpr std::string_view kClosedChannelText = "sending on a closed channel";

class BridgeError {
 public:
  enum class Kind : std::uint8_t {
    WebsocketError = 0,
    NotFound = 1,
    WouldBlock = 2,
    SensorNotSampling = 3,
    InvalidParameters = 4,
    WebsocketServerError = 5,
    InvalidSensorBackend = 6,
    SensorNotReadyToConnect = 7,
    SensorHasDisconnected = 8,
    SensorDataParseIntError = 9,
    SensorReadTimeout = 10,
    IncompleteRead = 11,
    Win = 12,
    UsbAllocLayoutError = 13,
    UsbLibusbError = 14,
    ResponseDecodeError = 15,
    HidApiErrorString = 16,
    BleSubsystemError = 17,
    BleSensorNotFound = 18,
    KySensorDeviceError = 19,
    KySensorSampleError = 20,
    KySensorRebooting = 21,
    GoDirectError = 22,
    SpectroVisError = 23,
    SpectroVisNotCalibrated = 24,
    SensorOpenError = 25,
    FailedUpdateDeviceChanged = 26,
    FailedUpdateDeviceMissing = 27,
    SensorStartTimeError = 28,
    BackendNotAvailable = 29,
    BackendFailed = 30,
    TavoUiEventLoopError = 31,
    SystemIoError = 32,
    ThreadClosed = 33,
    UnknownOrOther = 34,
    DeviceLockedByAnotherProcess = 35,
  };
  static constexpr std::size_t kKindCount = 36;

  // ---- one factory per variant
  static BridgeError WebsocketError() { return BridgeError(Kind::WebsocketError); }
  static BridgeError NotFound() { return BridgeError(Kind::NotFound); }
  static BridgeError WouldBlock() { return BridgeError(Kind::WouldBlock); }
  static BridgeError SensorNotSampling() { return BridgeError(Kind::SensorNotSampling); }
  static BridgeError InvalidParameters() { return BridgeError(Kind::InvalidParameters); }
  static BridgeError WebsocketServerError() { return BridgeError(Kind::WebsocketServerError); }
  static BridgeError InvalidSensorBackend() { return BridgeError(Kind::InvalidSensorBackend); }
  static BridgeError SensorNotReadyToConnect() {
    return BridgeError(Kind::SensorNotReadyToConnect);
  }
  static BridgeError SensorHasDisconnected(std::string text) {
    return {Kind::SensorHasDisconnected, std::move(text)};
  }
  static BridgeError SensorDataParseIntError(std::string text) {
    return {Kind::SensorDataParseIntError, std::move(text)};
  }
  static BridgeError SensorReadTimeout(std::optional<std::chrono::nanoseconds> timeout) {
    return {Kind::SensorReadTimeout, timeout};
  }
  static BridgeError IncompleteRead(std::uint16_t expected) {
    return {Kind::IncompleteRead, IncompleteReadInfo{expected}};
  }
  static BridgeError Win(std::string text) { return {Kind::Win, std::move(text)}; }
  static BridgeError UsbAllocLayoutError() { return BridgeError(Kind::UsbAllocLayoutError); }
  static BridgeError UsbLibusbError(std::string text) {
    return {Kind::UsbLibusbError, std::move(text)};
  }
  static BridgeError ResponseDecodeError(std::string text) {
    return {Kind::ResponseDecodeError, std::move(text)};
  }
  static BridgeError HidApiErrorString(std::string text) {
    return {Kind::HidApiErrorString, std::move(text)};
  }
  static BridgeError BleSubsystemError(std::string text) {
    return {Kind::BleSubsystemError, std::move(text)};
  }
  static BridgeError BleSensorNotFound() { return BridgeError(Kind::BleSensorNotFound); }
  static BridgeError KySensorDeviceError(KySensorError error) {
    return {Kind::KySensorDeviceError, std::move(error)};
  }
  static BridgeError KySensorSampleError(std::string text) {
    return {Kind::KySensorSampleError, std::move(text)};
  }
  static BridgeError KySensorRebooting() { return BridgeError(Kind::KySensorRebooting); }
  static BridgeError GoDirectError(GoDirectDeviceError error) {
    return {Kind::GoDirectError, std::move(error)};
  }
  static BridgeError SpectroVisError(std::string text) {
    return {Kind::SpectroVisError, std::move(text)};
  }
  static BridgeError SpectroVisNotCalibrated() {
    return BridgeError(Kind::SpectroVisNotCalibrated);
  }
  static BridgeError SensorOpenError(FirmwareUpdateError error) {
    return {Kind::SensorOpenError, error};
  }
  static BridgeError FailedUpdateDeviceChanged() {
    return BridgeError(Kind::FailedUpdateDeviceChanged);
  }
  static BridgeError FailedUpdateDeviceMissing() {
    return BridgeError(Kind::FailedUpdateDeviceMissing);
  }
  static BridgeError SensorStartTimeError(std::string text) {
    return {Kind::SensorStartTimeError, std::move(text)};
  }
  static BridgeError BackendNotAvailable(TransportKind transport) {
    return {Kind::BackendNotAvailable, transport};
  }
  static BridgeError BackendFailed(std::string text) {
    return {Kind::BackendFailed, std::move(text)};
  }
  static BridgeError TavoUiEventLoopError(std::string text) {
    return {Kind::TavoUiEventLoopError, std::move(text)};
  }
  static BridgeError SystemIoError(std::string text) {
    return {Kind::SystemIoError, std::move(text)};
  }
  static BridgeError ThreadClosed() { return BridgeError(Kind::ThreadClosed); }
  static BridgeError UnknownOrOther(std::string text) {
    return {Kind::UnknownOrOther, std::move(text)};
  }
  static BridgeError DeviceLockedByAnotherProcess() {
    return BridgeError(Kind::DeviceLockedByAnotherProcess);
  }

  // ---- wrapping the nested error kinds whole
  BridgeError(KySensorError error) : BridgeError(Kind::KySensorDeviceError, std::move(error)) {}
  BridgeError(GoDirectDeviceError error) : BridgeError(Kind::GoDirectError, std::move(error)) {}
  BridgeError(FirmwareUpdateError error) : BridgeError(Kind::SensorOpenError, error) {}

  static std::string_view name(Kind kind);

  Kind kind() const { return kind_; }
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_); }

  // ---- payloads; each is null / none for variants that do not carry it
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  // SensorReadTimeout's time span (itself optional).
  const std::optional<std::chrono::nanoseconds>* timeout() const {
    return std::get_if<std::optional<std::chrono::nanoseconds>>(&payload_);
  }
  // IncompleteRead's `expected` byte count.
  std::optional<std::uint16_t> expected() const;
  const KySensorError* ky_sensor_error() const { return std::get_if<KySensorError>(&payload_); }
  const GoDirectDeviceError* godirect_error() const {
    return std::get_if<GoDirectDeviceError>(&payload_);
  }
  std::optional<FirmwareUpdateError> firmware_update_error() const;
  std::optional<TransportKind> transport() const;

  void fmt_debug(std::string& out) const;
  // The display text, which is the debug text.
  void fmt(std::string& out) const { fmt_debug(out); }
  std::string to_string() const { return tavo::util::debug_text(*this); }

  bool operator==(const BridgeError&) const = default;

 private:
  struct IncompleteReadInfo {
    std::uint16_t expected;
    bool operator==(const IncompleteReadInfo&) const = default;
  };
  using Payload = std::variant<std::monostate, std::string, std::optional<std::chrono::nanoseconds>,
                               IncompleteReadInfo, KySensorError, GoDirectDeviceError,
                               FirmwareUpdateError, TransportKind>;

  explicit BridgeError(Kind kind) : kind_(kind) {}
  BridgeError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// ---- conversions of lower-layer errors (the source's text becomes the payload)

// An operating-system or file-system I/O error: SystemIoError with
// "<message> (os error <code>)" for system errors, else the error's message.
BridgeError io_error(const std::error_code& error);
// SystemIoError with the exception's what() text (a std::filesystem_error
// includes its paths).
BridgeError io_error(const std::system_error& error);
// A hidapi error: HidApiErrorString with its text; hidapi's wide texts are
// turned into UTF-8, a null text into "unknown hidapi error".
BridgeError hidapi_error(std::string_view message);
BridgeError hidapi_error(const wchar_t* message);
// A platform API error with its code and message: Win with "<message> (0x<code, 8 hex>)".
BridgeError win_error(std::uint32_t code, std::string_view message);
// An error of the fixed-width record reader: ResponseDecodeError with its text.
BridgeError record_decode_error(std::string_view message);
// An error of the ZIP archive writer: UnknownOrOther with its text.
BridgeError zip_error(std::string_view message);
// A send on the closed backend command or backend response channel:
// BackendFailed("sending on a closed channel").
BridgeError backend_failed_closed_channel();
// A send on the closed disconnect channel: UnknownOrOther("sending on a closed channel").
BridgeError unknown_closed_channel();

}  // namespace tavo::protocol

template <>
struct fmt::formatter<tavo::protocol::BridgeError> : tavo::util::DebugFormatter {};
