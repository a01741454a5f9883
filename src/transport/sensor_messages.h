// The messages between the back end and a device thread. Each is a plain value
// that owns its contents; it moves through one channel (device_channels.h)
// and belongs to whoever received it. None is written as JSON; their debug
// texts appear in log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "device_sync/clock_reading.h"
#include "device_sync/frame_reading.h"
#include "protocol/command.h"
#include "util/clock.h"

namespace tavo::transport {

// Back end -> one device thread, on its sensor message channel.
struct SensorMessage {
  // The watchdog's liveness probe; answered with any SensorResponse.
  struct StatusCheck {
    bool operator==(const StatusCheck&) const = default;
  };
  // The watchdog asks the device thread to restart its device.
  struct Restart {
    bool operator==(const Restart&) const = default;
  };
  using Variant = std::variant<protocol::Command, StatusCheck, Restart>;
  Variant value;

  // Copying, moving, destroying and comparing run through the variant's table
  // of alternatives; defined once, in sensor_messages.cpp.
  SensorMessage();
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> SensorMessage(T&& alternative)
      : value(std::forward<T>(alternative)) {}
  SensorMessage(const SensorMessage& other);
  SensorMessage(SensorMessage&& other) noexcept;
  SensorMessage& operator=(const SensorMessage& other);
  SensorMessage& operator=(SensorMessage&& other) noexcept;
  ~SensorMessage();

  // "Command(<command debug>)", "StatusCheck", "Restart".
  void fmt_debug(std::string& out) const;
  bool operator==(const SensorMessage& other) const;
};

// One device thread -> back end, on its sensor response channel. Every
// response proves that the thread is alive.
struct SensorResponse {
  // A sensor started sampling on its root hub's frame clock (on
  // `sof_start_frame` when present); its family filled in the clock reading.
  // Its debug text keeps the log lines' names: "StartedKy { sample_period_us:
  // .., usb_root_hub: .., ky_sync_info: <reading>, sof_start_frame: .. }".
  struct StartedOnFrame {
    std::uint32_t sample_period_us = 0;
    std::uint8_t usb_root_hub = 0;
    device_sync::ClockReading clock_reading;
    std::optional<std::uint16_t> sof_start_frame;
    bool operator==(const StartedOnFrame&) const = default;
  };
  // A sensor started sampling at that host instant.
  struct StartedAt {
    std::uint32_t sample_period_us = 0;
    device_sync::Instant start_time{};
    bool operator==(const StartedAt&) const = default;
  };
  // A start report the back end does not use.
  struct StartDelay {
    util::Clock::Duration delay{};
    bool operator==(const StartDelay&) const = default;
  };
  struct Ack {
    bool operator==(const Ack&) const = default;
  };
  struct Nil {
    bool operator==(const Nil&) const = default;
  };
  using Variant = std::variant<StartedOnFrame, StartedAt, StartDelay, Ack, Nil>;
  Variant value;

  // Defined once, in sensor_messages.cpp, as SensorMessage's.
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> SensorResponse(T&& alternative)
      : value(std::forward<T>(alternative)) {}
  SensorResponse(const SensorResponse& other);
  SensorResponse(SensorResponse&& other) noexcept;
  SensorResponse& operator=(const SensorResponse& other);
  SensorResponse& operator=(SensorResponse&& other) noexcept;
  ~SensorResponse();

  void fmt_debug(std::string& out) const;
  bool operator==(const SensorResponse& other) const;
};

}  // namespace tavo::transport

template <>
struct fmt::formatter<tavo::transport::SensorMessage> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::transport::SensorResponse> : tavo::util::DebugFormatter {};
