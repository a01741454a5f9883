// The scenario of a simulated bridge (`tavo_core_sim`): the devices present,
// when each is plugged in and pulled out, and the settings that differ from
// the built-in ones. tests/sim/README.md describes the JSON form.
//
// Reading checks everything a device needs to be found as itself: Ky products
// must be rows of the Ky product table and their serial numbers must name the
// product; GoDirect models must be profiles of the GoDirect simulator. Pure
// data and functions, callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/tavo_settings.h"

namespace sim::core_sim {

// One stay of a device on the bus, in milliseconds after the start.
struct PluggedSpan {
  std::chrono::milliseconds in{0};
  std::optional<std::chrono::milliseconds> out;  // none: stays until the end
  friend bool operator==(const PluggedSpan&, const PluggedSpan&) = default;
};

// A span in which a device answers garbage (garbled_device.h), in
// milliseconds after the start.
struct GarbageSpan {
  std::chrono::milliseconds from{0};
  std::optional<std::chrono::milliseconds> to;  // none: until the end
  friend bool operator==(const GarbageSpan&, const GarbageSpan&) = default;
};

// A Ky sensor behind the Dravon driver, on port `port` of root hub `hub`.
struct KyScenarioDevice {
  std::string product;  // a code of the Ky product table, e.g. "KY-WOK"
  std::string firmware;
  std::uint8_t hub = 0;
  std::uint8_t port = 1;
  bool binary_samples = false;  // samples as binary frames instead of text lines
  std::uint8_t channels = 1;    // input channels streamed while sampling
  // The stimulator's (JQ-MAF) analogue outputs and their buffer size in
  // samples; 0 for every other product.
  std::uint32_t outputs = 0;
  std::uint32_t output_buffer = 0;
  friend bool operator==(const KyScenarioDevice&, const KyScenarioDevice&) = default;
};

// A GoDirect device on HID.
struct GoDirectScenarioDevice {
  std::string model;  // an order code of the simulator's profiles, e.g. "GDX-RB"
  friend bool operator==(const GoDirectScenarioDevice&, const GoDirectScenarioDevice&) = default;
};

struct ScenarioDevice {
  std::string serial;
  std::variant<KyScenarioDevice, GoDirectScenarioDevice> kind;
  // In time order, never overlapping.
  std::vector<PluggedSpan> plugged;
  // When what the device sends to the host is garbage; empty: never.
  std::vector<GarbageSpan> garbage;
  friend bool operator==(const ScenarioDevice&, const ScenarioDevice&) = default;
};

struct Scenario {
  tavo::shared::TavoSettings settings = tavo::shared::builtin_settings();
  std::vector<ScenarioDevice> devices;
};

inline constexpr std::string_view kDefaultKyFirmware = "1.4.400";

// The scenario in `json`, or a message naming the first fault and where it is
// ("devices[1].serial: ...").
std::expected<Scenario, std::string> parse_scenario(std::string_view json);
// The scenario in the file at `path`; a message naming the file on failure.
std::expected<Scenario, std::string> read_scenario(const std::filesystem::path& path);

}  // namespace sim::core_sim
