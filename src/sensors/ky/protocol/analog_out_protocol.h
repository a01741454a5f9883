// The stimulator's analogue-output wire forms: the sample upload message and
// its status reply, how a batch is cut to the device's line length, and how
// many samples to ask the clients for. Pure functions, callable from any
// thread.
//
// Upload message (one write, answered by one '<' line):
//   ">out/sampler/cha<channel>/samples\n"  0x00  count u16 LE  placement i64 LE  count x i16 LE
// The set-up status query is the prefix and a count of 0 without placement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "protocol/bridge_error.h"
#include "sensors/ky/protocol/line_classes.h"

namespace tavo::sensors::ky::wire {

// The device's output buffer as its last status reply told it.
struct SamplesStatus {
  std::uint64_t oldest = 0;  // sample index
  std::uint64_t newest = 0;  // sample index
  std::uint32_t space = 0;   // samples the buffer can still take

  // From a '<' line "<OK:<oldest>,<newest>,<space>" (white space around the
  // text allowed, none inside). Failures are KySensorDeviceError carrying
  // CommandResponse: "Expected status response, got: ...", "Missing <OK:
  // prefix: ...", "Invalid samples status response: ...", "Invalid oldest
  // sample index: ...", "Invalid newest sample index: ...", "Invalid sample
  // space count: ...".
  static std::expected<SamplesStatus, protocol::BridgeError> parse(const KyResponseLine& line);

  // "SamplesStatus(oldest: 1, newest: 2, space: 3)"
  std::string text() const;
  // "SamplesStatus { oldest: 1, newest: 2, space: 3 }"
  void fmt_debug(std::string& out) const;
  bool operator==(const SamplesStatus&) const = default;
};

// `placement` of an upload: the first message after a replace overwrites what
// waits on the device; every other one appends.
inline constexpr std::int64_t kPlacementOverwrite = 0;
inline constexpr std::int64_t kPlacementAppend = -1;
// Samples one message can count.
inline constexpr std::size_t kMaxUploadSamples = 65535;
// Bytes of an upload message besides the prefix and the samples: count and placement.
inline constexpr std::size_t kUploadHeaderBytes = 10;

// ">out/sampler/cha<channel>/samples\n" followed by one 0x00 byte (27 bytes
// for a one-digit channel).
std::vector<std::uint8_t> upload_prefix(std::uint8_t channel);

// The set-up status query: the prefix and a count of 0, nothing after it.
std::vector<std::uint8_t> status_query(std::span<const std::uint8_t> prefix);

// One upload message; `samples` holds at most kMaxUploadSamples.
std::vector<std::uint8_t> upload_message(std::span<const std::uint8_t> prefix,
                                         std::int64_t placement,
                                         std::span<const std::int16_t> samples);

// Samples per message so that none is longer than `max_line_len` bytes:
// (max_line_len - (prefix + 10)) / 2 when the line is longer than prefix + 10,
// else `batch` (the whole batch in one message). 0 when the line length leaves
// room for the header and one byte only: no sample fits.
std::size_t upload_chunk_size(std::uint32_t max_line_len, std::size_t prefix_length,
                              std::size_t batch);

// `value` toward zero as u32: NaN and anything below 0 give 0, anything above
// the range (+inf included) 4294967295.
std::uint32_t saturating_u32(float value);

// How many samples to ask for when `remaining` wait in the cache: in 32-bit
// floating point, with rate = 1,000,000 / sampler_interval samples per
// second, 0.5 x rate - remaining when 0.3 x rate > remaining, else 0.
std::uint32_t refill_request(std::uint32_t sampler_interval, std::size_t remaining);

// The most samples an output channel keeps waiting for the device: a minute
// of output at 1,000,000 / sampler_interval samples per second, but never
// fewer than one device buffer (`buffer_size`) or kMinCachedSamples, and never
// more than kMaxCachedSamples (32 MB of samples). Clients are asked for half a
// second at a time, so a real stimulation stays far below it.
inline constexpr std::size_t kCachedSeconds = 60;
inline constexpr std::size_t kMinCachedSamples = std::size_t{1} << 20;
inline constexpr std::size_t kMaxCachedSamples = std::size_t{1} << 24;
std::size_t samples_cache_bound(std::uint32_t sampler_interval, std::uint32_t buffer_size);

}  // namespace tavo::sensors::ky::wire
