// Client events: everything the bridge tells its web clients.
//
// A `ClientEvent` travels on the event channel (moved, then owned by the event
// pump) and is written once as compact JSON by `serialize`:
//   {"Ok":{"type":"<variant>", <payload members>}}
//   {"Error":{"HidError":{"sensor_id":"s","error":"e"}}}   {"Error":{"Error":"e"}}
// Variants that carry one record (DeviceInfo, TAVoStatus, GoDirectModesInfo)
// put the record's members directly after "type".
//
// Building one:
//   ClientEvent::ok(OkEvent::TavoVersion{"1.3.0"})
//   ClientEvent::ok(DeviceInfo{...})
//   ClientEvent::log("2026-01-01 10:00:00.000 +00:00", "INFO", "src/main.cpp", "12", "text")
//   ClientEvent::error(ErrorEvent::HidError{"sensor", "message"})
// Debug text: Ok(TavoVersion { version: "1.3.0" }), Ok(DeviceInfo(DeviceInfo { ... })).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/device_records.h"
#include "util/debug_text.h"

namespace tavo::protocol {

struct OkEvent {
  struct DevicesInfo {
    std::vector<std::string> device_instance_id;
    bool operator==(const DevicesInfo&) const = default;
  };
  struct TavoVersion {
    std::string version;
    bool operator==(const TavoVersion&) const = default;
  };
  struct TimeSeriesData {
    std::string serial_number;
    std::string device_name;
    std::vector<Samples> samples;
    bool operator==(const TimeSeriesData&) const = default;
  };
  struct BinTimeSeriesData {
    std::string serial_number;
    std::string device_name;
    std::vector<I16Samples> samples;
    bool operator==(const BinTimeSeriesData&) const = default;
  };
  struct StartTimeOffsets {
    std::vector<TimeOffset> offsets;
    bool operator==(const StartTimeOffsets&) const = default;
  };
  // One log record; every member is text, `line` too.
  struct Log {
    std::string timestamp;
    std::string level;
    std::string file;
    std::string line;
    std::string message;
    bool operator==(const Log&) const = default;
  };
  struct DriverStatus {
    protocol::DriverStatus dravon_driver = protocol::DriverStatus::NotChecked;
    std::uint32_t windows_version = 0;
    bool operator==(const DriverStatus&) const = default;
  };
  struct FillAnalogOutSamples {
    std::string serial_number;
    std::uint8_t channel = 0;
    std::uint32_t num_samples = 0;
    bool operator==(const FillAnalogOutSamples&) const = default;
  };

  // Alternatives in the order of the variant indices.
  using Variant = std::variant<DevicesInfo, DeviceInfo, TAVoStatus, TavoVersion, TimeSeriesData,
                               BinTimeSeriesData, StartTimeOffsets, Log, DriverStatus,
                               FillAnalogOutSamples, GoDirectModesInfo>;
  Variant value;

  // Copying, moving, destroying and comparing run through the variant's table
  // of alternatives; they are defined once, in client_event.cpp.
  OkEvent();
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> OkEvent(T&& payload)
      : value(std::forward<T>(payload)) {}
  OkEvent(const OkEvent& other);
  OkEvent(OkEvent&& other) noexcept;
  OkEvent& operator=(const OkEvent& other);
  OkEvent& operator=(OkEvent&& other) noexcept;
  ~OkEvent();

  // The variant's name, as in the JSON "type" member.
  std::string_view type_name() const;
  // {"type":"<variant>",...}
  void write_json(std::string& out) const;
  void fmt_debug(std::string& out) const;
  bool operator==(const OkEvent& other) const;
};

struct ErrorEvent {
  struct HidError {
    std::string sensor_id;
    std::string error;
    bool operator==(const HidError&) const = default;
  };
  struct LibusbError {
    std::string sensor_id;
    std::string error;
    bool operator==(const LibusbError&) const = default;
  };
  struct BleError {
    std::string sensor_id;
    std::string error;
    bool operator==(const BleError&) const = default;
  };
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };

  using Variant = std::variant<HidError, LibusbError, BleError, Error>;
  Variant value;

  // Defined once, in client_event.cpp, as OkEvent's.
  ErrorEvent();
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> ErrorEvent(T&& payload)
      : value(std::forward<T>(payload)) {}
  ErrorEvent(const ErrorEvent& other);
  ErrorEvent(ErrorEvent&& other) noexcept;
  ErrorEvent& operator=(const ErrorEvent& other);
  ErrorEvent& operator=(ErrorEvent&& other) noexcept;
  ~ErrorEvent();

  std::string_view type_name() const;
  // {"<variant>":{...}} or {"Error":"text"}
  void write_json(std::string& out) const;
  void fmt_debug(std::string& out) const;
  bool operator==(const ErrorEvent& other) const;
};

struct ClientEvent {
  std::variant<OkEvent, ErrorEvent> value;

  // The payload is built in place, inside the event.
  template <typename T>
  requires std::is_constructible_v<OkEvent::Variant, T&&>
  static ClientEvent ok(T&& payload) {
    return ClientEvent(std::in_place_type<OkEvent>, std::forward<T>(payload));
  }
  template <typename T>
  requires std::is_constructible_v<ErrorEvent::Variant, T&&>
  static ClientEvent error(T&& payload) {
    return ClientEvent(std::in_place_type<ErrorEvent>, std::forward<T>(payload));
  }
  static ClientEvent log(std::string timestamp, std::string level, std::string file,
                         std::string line, std::string message) {
    return ok(OkEvent::Log{std::move(timestamp), std::move(level), std::move(file), std::move(line),
                           std::move(message)});
  }

  // The Ok payload, or nullptr for an Error event.
  const OkEvent* ok_event() const { return std::get_if<OkEvent>(&value); }
  OkEvent* ok_event() { return std::get_if<OkEvent>(&value); }

  // Appends the compact JSON text of the event. Every value has a JSON form, so
  // only a failure to grow `out` (std::bad_alloc) can interrupt it.
  void serialize(std::string& out) const;
  std::string to_json() const {
    std::string out;
    serialize(out);
    return out;
  }
  void fmt_debug(std::string& out) const;

  // Defined once, in client_event.cpp, as OkEvent's.
  ClientEvent();
  ClientEvent(const ClientEvent& other);
  ClientEvent(ClientEvent&& other) noexcept;
  ClientEvent& operator=(const ClientEvent& other);
  ClientEvent& operator=(ClientEvent&& other) noexcept;
  ~ClientEvent();
  bool operator==(const ClientEvent& other) const;

 private:
  template <typename Kind, typename T>
  ClientEvent(std::in_place_type_t<Kind> kind, T&& payload)
      : value(kind, std::forward<T>(payload)) {}
};

}  // namespace tavo::protocol

template <>
struct fmt::formatter<tavo::protocol::ClientEvent> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::protocol::OkEvent> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::protocol::ErrorEvent> : tavo::util::DebugFormatter {};
