// The messages between the command handler and the back end, and the start
// report built from a device's start response.
//
// Each message is a plain value that owns its contents; it moves through one
// channel (see active_sensor.h for the channel table) and belongs to whoever
// received it. None is written as JSON; their debug texts appear in log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "device_sync/clock_reading.h"
#include "device_sync/frame_reading.h"
#include "protocol/command.h"
#include "protocol/device_records.h"
#include "transport/sensor_id.h"
#include "transport/sensor_messages.h"
#include "util/clock.h"

namespace tavo::backend {

// One sensor's start report as the command handler and time_sync use it.
struct StartTime {
  std::string sensor_id;  // the sensor's serial number
  std::optional<std::uint32_t> sample_period_us;
  std::optional<device_sync::Instant> start_time;
  std::optional<std::uint8_t> usb_root_hub;
  // The family's clock reading of a start on a USB frame ("ky_sync_info" in
  // the debug text).
  std::optional<device_sync::ClockReading> clock_reading;
  std::optional<std::uint16_t> sof_start_frame;

  void fmt_debug(std::string& out) const;
  friend bool operator==(const StartTime&, const StartTime&) = default;
};

// The start report of a `StartedOnFrame` or `StartedAt` response of the sensor whose
// serial number is `serial_number`; none for the other responses.
std::optional<StartTime> start_time_from_response(const transport::SensorResponse& response,
                                                  std::string_view serial_number);

// Command handler -> back end, on the backend command channel.
struct BackendCommand {
  struct ForwardToSensors {
    protocol::Command command;
    bool operator==(const ForwardToSensors&) const = default;
  };
  struct ForwardToSensor {
    std::string instance_id;
    protocol::Command command;
    bool operator==(const ForwardToSensor&) const = default;
  };
  struct ScanningEnable {
    bool enable = false;
    bool operator==(const ScanningEnable&) const = default;
  };
  struct GetDevicesInfo {
    bool operator==(const GetDevicesInfo&) const = default;
  };
  struct GetInstanceIds {
    bool operator==(const GetInstanceIds&) const = default;
  };
  struct ConnectNewSensors {
    bool operator==(const ConnectNewSensors&) const = default;
  };
  // Filled by the command handler with the client's serial number; matched
  // against instance identifiers.
  struct ConnectBySerial {
    std::string id;
    bool operator==(const ConnectBySerial&) const = default;
  };
  struct ConnectSensor {
    transport::SensorId sensor_id;
    bool operator==(const ConnectSensor& other) const {
      return sensor_id.instance_id == other.sensor_id.instance_id;
    }
  };
  struct CloseAllDevices {
    bool operator==(const CloseAllDevices&) const = default;
  };
  struct ClientConnected {
    bool operator==(const ClientConnected&) const = default;
  };
  struct ClientDisconnected {
    bool operator==(const ClientDisconnected&) const = default;
  };
  struct DetectDriverStatus {
    bool operator==(const DetectDriverStatus&) const = default;
  };
  struct StartNewSofBarrier {
    std::vector<std::string> serial_numbers;
    bool operator==(const StartNewSofBarrier&) const = default;
  };
  // Alternatives in variant order (0 to 12).
  using Variant = std::variant<ForwardToSensors, ForwardToSensor, ScanningEnable, GetDevicesInfo,
                               GetInstanceIds, ConnectNewSensors, ConnectBySerial, ConnectSensor,
                               CloseAllDevices, ClientConnected, ClientDisconnected,
                               DetectDriverStatus, StartNewSofBarrier>;
  Variant value;

  // Copying, moving, destroying and comparing run through the variant's table
  // of alternatives (two of them commands); defined once, in backend_messages.cpp.
  BackendCommand();
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> BackendCommand(T&& alternative)
      : value(std::forward<T>(alternative)) {}
  BackendCommand(const BackendCommand& other);
  BackendCommand(BackendCommand&& other) noexcept;
  BackendCommand& operator=(const BackendCommand& other);
  BackendCommand& operator=(BackendCommand&& other) noexcept;
  ~BackendCommand();

  void fmt_debug(std::string& out) const;
  bool operator==(const BackendCommand& other) const;
};

// Back end -> command handler, on the backend response channel.
struct BackendResponse {
  struct SensorInstances {
    std::vector<std::string> instance_ids;
    bool operator==(const SensorInstances&) const = default;
  };
  struct RestartedSensor {
    std::string id;
    bool operator==(const RestartedSensor&) const = default;
  };
  struct Ack {
    std::uint32_t num_sensors = 0;
    bool operator==(const Ack&) const = default;
  };
  struct SensorStarted {
    StartTime start_time;
    bool operator==(const SensorStarted&) const = default;
  };
  struct DriverStatus {
    protocol::DriverStatus status = protocol::DriverStatus::NotChecked;
    bool operator==(const DriverStatus&) const = default;
  };
  // Alternatives in variant order (0 to 4).
  using Variant = std::variant<SensorInstances, RestartedSensor, Ack, SensorStarted, DriverStatus>;
  Variant value;

  // Defined once, in backend_messages.cpp, as BackendCommand's.
  BackendResponse();
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> BackendResponse(T&& alternative)
      : value(std::forward<T>(alternative)) {}
  BackendResponse(const BackendResponse& other);
  BackendResponse(BackendResponse&& other) noexcept;
  BackendResponse& operator=(const BackendResponse& other);
  BackendResponse& operator=(BackendResponse&& other) noexcept;
  ~BackendResponse();

  void fmt_debug(std::string& out) const;
  bool operator==(const BackendResponse& other) const;
};

}  // namespace tavo::backend

template <>
struct fmt::formatter<tavo::backend::StartTime> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::backend::BackendCommand> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::backend::BackendResponse> : tavo::util::DebugFormatter {};
