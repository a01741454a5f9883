// The '&' event lines a sampling Ky sensor sends between exchanges, read into
// values. Pure functions, callable from any thread.
//
// A line is cut into pieces at every space and newline; the first piece names
// the event and the second carries its argument:
//   "&tADCReadFailure <at>"                  the sampler's ADC failed (at: a decimal u64)
//   "&tInStart <uptime>"                     the sampler started at this uptime (us, decimal u64)
//   "&uunderflow <channel>,<sample index>"   an analogue output ran dry; the channel's
//                                            digits may follow a prefix ("ch3"), the index
//                                            may be wrapped in white space
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

namespace tavo::sensors::ky::wire {

struct AdcReadFailure {
  std::optional<std::uint64_t> at;  // none when the argument is no decimal u64
  friend bool operator==(const AdcReadFailure&, const AdcReadFailure&) = default;
};
struct SamplerStart {
  std::uint64_t uptime_us = 0;
  friend bool operator==(const SamplerStart&, const SamplerStart&) = default;
};
struct OutputUnderflow {
  std::uint8_t channel = 0;
  std::uint64_t sample_index = 0;
  friend bool operator==(const OutputUnderflow&, const OutputUnderflow&) = default;
};
using KyEvent = std::variant<AdcReadFailure, SamplerStart, OutputUnderflow>;

// Why a line is no event: not one of the three (or a start without a decimal
// uptime), an underflow without two comma-separated arguments, or one whose
// channel or sample index is no decimal.
enum class EventLineFault : std::uint8_t {
  Unrecognised,
  UnderflowFormat,
  UnderflowChannel,
  UnderflowIndex,
};

std::expected<KyEvent, EventLineFault> parse_event_line(std::string_view text);

}  // namespace tavo::sensors::ky::wire
