// Client commands: the twenty requests a web client sends, one JSON text per frame.
//
// `Command::deserialize` reads one frame strictly (object form with "type"
// anywhere, or array form with the name first; unknown members ignored,
// duplicates and missing required members refused, integers without fraction or
// exponent and within their field's range, at most 127 nested levels, nothing
// but white space after the value). It throws nothing but std::bad_alloc, never
// recurses without bound and allocates little beyond the command it returns (whose
// records can take up to about 30 times the frame's bytes while it grows).
// StartSampling is bounded further, since the command handler copies it to every
// device thread: at most kMaxStartSensors sensors, kMaxChannelModes channel
// modes per sensor and kMaxStartSamplingBytes of records, texts and samples
// in all; every sample list holds at most kMaxSamplesPerList samples. A longer
// list is refused ("invalid length: ..."), as no honest client sends one.
//
// A `Command` is a plain value that owns its texts and lists; copies are deep.
// Text forms: `fmt` (display, for log lines) and `fmt_debug` (debug); both append
// to the caller's string. `fmt::format("{}", command)` gives the display text.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavo::protocol {

// Bounds of what one command may hold (see above).
inline constexpr std::size_t kMaxStartSensors = 1024;
inline constexpr std::size_t kMaxChannelModes = 256;
inline constexpr std::size_t kMaxSamplesPerList = std::size_t{4} << 20;
inline constexpr std::size_t kMaxStartSamplingBytes = std::size_t{16} << 20;

// The setting of one input channel.
struct ChannelMode {
  std::uint8_t channel = 0;
  std::string gain_id;
  std::optional<std::string> ac_coupling;

  void fmt_debug(std::string& out) const;
  bool operator==(const ChannelMode&) const = default;
};

// The analogue output started together with sampling.
struct StartAnalogOutChannel {
  std::uint8_t channel = 0;
  std::uint32_t sampler_interval = 0;
  std::vector<std::int16_t> samples;
  std::uint8_t gain_id = 0;
  std::uint32_t samples_generation = 0;

  // "StartAnalogOutChannel { channel: 1, sampler_interval: 2, samples: <count>, ... }"
  void fmt_summary(std::string& out) const;
  void fmt_debug(std::string& out) const;
  bool operator==(const StartAnalogOutChannel&) const = default;
};

// One element of `StartSampling.sensors`.
struct SensorStartCommand {
  std::string serial_number;
  std::uint32_t sample_period_us = 0;
  std::optional<std::vector<ChannelMode>> device_mode;
  std::optional<StartAnalogOutChannel> analog_out_channel;

  void fmt_debug(std::string& out) const;
  bool operator==(const SensorStartCommand&) const = default;
};

enum class DriverCommand : std::uint8_t { DriverStatus, DetectInstalled, OpenWindowsUpdate };

std::string_view driver_command_name(DriverCommand command);
void fmt_debug(std::string& out, DriverCommand command);

// Why a frame was refused: the reader's message for the first problem found.
// Problems found while scanning the text carry their position, which is also
// appended to `message` as " at line L column C"; problems in the fields have
// line 0 and no position in the message.
struct CommandReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool operator==(const CommandReadError&) const = default;
};

// Which WebSocket client sent a command: the server's number for its session.
// Commands of the bridge itself (the tray, the command handler) carry
// kBridgeItself.
using ClientId = std::uint64_t;
inline constexpr ClientId kBridgeItself = 0;

struct Command {
  struct CloseDevices {
    bool operator==(const CloseDevices&) const = default;
  };
  struct CloseDevice {
    std::string serial_number;
    bool operator==(const CloseDevice&) const = default;
  };
  struct Connect {
    std::string serial_number;
    bool operator==(const Connect&) const = default;
  };
  struct StartSampling {
    std::vector<SensorStartCommand> sensors;
    bool operator==(const StartSampling&) const = default;
  };
  struct StopSampling {
    bool operator==(const StopSampling&) const = default;
  };
  struct DevicesInfo {
    bool operator==(const DevicesInfo&) const = default;
  };
  struct CheckStatus {
    bool operator==(const CheckStatus&) const = default;
  };
  struct ConfigureDevice {
    std::string serial_number;
    std::uint32_t sample_period_us = 0;
    std::optional<std::string> device_mode;
    bool operator==(const ConfigureDevice&) const = default;
  };
  struct RestartDevice {
    std::string serial_number;
    bool operator==(const RestartDevice&) const = default;
  };
  struct TAVoExit {
    bool operator==(const TAVoExit&) const = default;
  };
  struct UpdateFirmware {
    bool operator==(const UpdateFirmware&) const = default;
  };
  struct Drivers {
    DriverCommand command = DriverCommand::DriverStatus;
    bool operator==(const Drivers&) const = default;
  };
  struct ZeroInputs {
    std::string serial_number;
    bool operator==(const ZeroInputs&) const = default;
  };
  struct TavoVersion {
    bool operator==(const TavoVersion&) const = default;
  };
  struct AnalogOutSamples {
    std::string serial_number;
    std::uint8_t channel = 0;
    std::vector<std::int16_t> samples;
    std::uint32_t samples_generation = 0;
    bool operator==(const AnalogOutSamples&) const = default;
  };
  struct Stimulate {
    std::string serial_number;
    std::uint8_t channel = 0;
    std::vector<std::int16_t> samples;
    std::uint32_t samples_generation = 0;
    bool operator==(const Stimulate&) const = default;
  };
  struct GoDirectModesInfo {
    std::string serial_number;
    bool operator==(const GoDirectModesInfo&) const = default;
  };
  struct SpecCalibrate {
    std::optional<std::string> serial_number;
    bool operator==(const SpecCalibrate&) const = default;
  };
  struct SpecWarmupStatus {
    std::optional<std::string> serial_number;
    bool operator==(const SpecWarmupStatus&) const = default;
  };
  struct TakeDarkSample {
    std::optional<std::string> serial_number;
    bool operator==(const TakeDarkSample&) const = default;
  };

  // Alternatives in the order of the variant indices.
  using Variant =
      std::variant<CloseDevices, CloseDevice, Connect, StartSampling, StopSampling, DevicesInfo,
                   CheckStatus, ConfigureDevice, RestartDevice, TAVoExit, UpdateFirmware, Drivers,
                   ZeroInputs, TavoVersion, AnalogOutSamples, Stimulate, GoDirectModesInfo,
                   SpecCalibrate, SpecWarmupStatus, TakeDarkSample>;

  Variant value;
  // Who sent it; travels with the command to the back end, which gives each
  // client its own share of a busy sensor's waiting commands. Not part of
  // what the command asks: equality ignores it.
  ClientId client = kBridgeItself;

  // Copying, moving, destroying and comparing a command run through the
  // variant's table of twenty alternatives; they are defined once, in
  // command.cpp, so that a file passing commands around calls them rather
  // than compiling its own copy of that table.
  Command();
  // From one alternative (or a whole variant): Command{Command::StopSampling{}}.
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> Command(T&& alternative)
      : value(std::forward<T>(alternative)) {}
  Command(const Command& other);
  Command(Command&& other) noexcept;
  Command& operator=(const Command& other);
  Command& operator=(Command&& other) noexcept;
  ~Command();

  // Reads one frame's text. Pure; keeps no state between calls.
  static std::expected<Command, CommandReadError> deserialize(std::string_view text);

  // The variant's name, as in the JSON "type" member.
  std::string_view type_name() const;
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // Display text (one line; sample lists shown by their count; serial numbers as
  // written, but with their control characters escaped as in debug texts).
  void fmt(std::string& out) const;
  // Debug text (every field, every sample).
  void fmt_debug(std::string& out) const;

  bool operator==(const Command& other) const;
};

// The twenty variant names in index order.
inline constexpr std::string_view kCommandNames[] = {
    "CloseDevices",      "CloseDevice",   "Connect",          "StartSampling",
    "StopSampling",      "DevicesInfo",   "CheckStatus",      "ConfigureDevice",
    "RestartDevice",     "TAVoExit",      "UpdateFirmware",   "Drivers",
    "ZeroInputs",        "TavoVersion",   "AnalogOutSamples", "Stimulate",
    "GoDirectModesInfo", "SpecCalibrate", "SpecWarmupStatus", "TakeDarkSample"};

}  // namespace tavo::protocol

// "{}" gives the display text.
template <>
struct fmt::formatter<tavo::protocol::Command> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const tavo::protocol::Command& command, Context& ctx) const {
    std::string text;
    command.fmt(text);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
