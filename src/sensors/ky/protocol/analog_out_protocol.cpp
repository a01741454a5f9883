/*
 * Reads and builds the messages for a sampled output channel and works out how many samples to
 * send and keep. SamplesStatus::parse turns a status reply into three numbers or an error text.
 * upload_prefix makes the leading bytes that status_query and upload_message both put in front of
 * their own fields, and its length also enters upload_chunk_size. The remaining functions are
 * plain arithmetic on the sampling interval. Nothing here keeps state between calls.
 */
#include "sensors/ky/protocol/analog_out_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "sensors/ky/protocol/decimal.h"
#include "util/debug_text.h"

namespace tavo::sensors::ky::wire {

namespace {

using protocol::BridgeError;
using protocol::KySensorError;

constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr std::string_view kOkPrefix = "<OK:";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::unexpected<BridgeError> status_error(std::string text) {
  return std::unexpected(BridgeError(KySensorError::CommandResponse(std::move(text))));
}

template <typename T>
std::expected<T, BridgeError> status_field(std::string_view part, std::string_view what) {
  const auto value = parse_decimal<T>(part);
  if (!value) return status_error(fmt::format("{}: {}", what, parse_int_error_text(value.error())));
  return *value;
}

// Low byte first: 2400 is 0x0960 and becomes 60 09.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

// Checks the kind, the prefix, the number of fields and then each field, and returns the first
// failure. A reply "<OK: 5,1200,800" gives oldest 5, newest 1200 and space 800; the blank after
// the prefix is trimmed, while blanks around the commas go to parse_decimal as they are.
std::expected<SamplesStatus, BridgeError> SamplesStatus::parse(const KyResponseLine& line) {
  if (line.kind != KyResponseKind::CommandReply)
    return status_error(fmt::format("Expected status response, got: {}", line.display()));
  // `whole` owns the characters that `text`, `numbers` and `parts` point into, so it has to live
  // until the last field is parsed.
  const std::string whole = line.text();
  const std::string_view text = trim(whole);
  if (!text.starts_with(kOkPrefix))
    return status_error(fmt::format("Missing <OK: prefix: {}", text));
  const std::string_view numbers = trim(text.substr(kOkPrefix.size()));
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto comma = numbers.find(',', start);
    // At the last field `comma` is npos, and substr shortens the oversized count to the end of the
    // text. Empty text still yields one empty part, which the count check below turns away.
    parts.push_back(numbers.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3)
    return status_error(fmt::format("Invalid samples status response: {}", whole));
  const auto oldest = status_field<std::uint64_t>(parts[0], "Invalid oldest sample index");
  if (!oldest) return std::unexpected(oldest.error());
  const auto newest = status_field<std::uint64_t>(parts[1], "Invalid newest sample index");
  if (!newest) return std::unexpected(newest.error());
  const auto space = status_field<std::uint32_t>(parts[2], "Invalid sample space count");
  if (!space) return std::unexpected(space.error());
  return SamplesStatus{*oldest, *newest, *space};
}

std::string SamplesStatus::text() const {
  return fmt::format("SamplesStatus(oldest: {}, newest: {}, space: {})", oldest, newest, space);
}

void SamplesStatus::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "SamplesStatus")
      .field("oldest", oldest)
      .field("newest", newest)
      .field("space", space);
}

// Ends the path line with a newline and follows it with a zero byte. For channel 1 that makes 26
// characters plus the zero, 27 bytes in all.
std::vector<std::uint8_t> upload_prefix(std::uint8_t channel) {
  const std::string text = fmt::format(">out/sampler/cha{}/samples\n", channel);
  std::vector<std::uint8_t> prefix(text.begin(), text.end());
  prefix.push_back(0x00);
  return prefix;
}

// A query is the prefix with a sample count of 0 and, unlike an upload, no placement after it.
std::vector<std::uint8_t> status_query(std::span<const std::uint8_t> prefix) {
  std::vector<std::uint8_t> out(prefix.begin(), prefix.end());
  put_u16(out, 0);
  return out;
}

// The layout is prefix, 2-byte count, 8-byte placement, then 2 bytes for each sample. The count
// field is 16 bits wide, so the caller must keep a message to at most 65535 samples.
std::vector<std::uint8_t> upload_message(std::span<const std::uint8_t> prefix,
                                         std::int64_t placement,
                                         std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(prefix.size() + kUploadHeaderBytes + 2 * samples.size());
  out.assign(prefix.begin(), prefix.end());
  put_u16(out, static_cast<std::uint16_t>(samples.size()));
  // The unsigned copy keeps the two's complement pattern of a negative placement, so -1 is sent as
  // eight FF bytes.
  const auto bits = static_cast<std::uint64_t>(placement);
  for (int shift = 0; shift < 64; shift += 8)
    out.push_back(static_cast<std::uint8_t>((bits >> shift) & 0xFF));
  for (const std::int16_t sample : samples) put_u16(out, static_cast<std::uint16_t>(sample));
  return out;
}

// Gives the number of 2-byte samples that fit in a line after the fixed part. With 37 fixed bytes
// and a limit of 512 it is 475 / 2 = 237. `batch` is used only when the limit does not exceed the
// fixed part, which includes a limit of 0.
std::size_t upload_chunk_size(std::uint32_t max_line_len, std::size_t prefix_length,
                              std::size_t batch) {
  const std::size_t fixed = prefix_length + kUploadHeaderBytes;
  if (max_line_len <= fixed) return batch;
  return (max_line_len - fixed) / 2;
}

// Converting a float outside the target range is undefined in C++, so NaN, negative and too large
// values are settled before the cast. The upper test uses 2^32, because the largest 32-bit value
// has no exact float. Fractions are cut off.
std::uint32_t saturating_u32(float value) {
  if (std::isnan(value) || value <= 0.0f) return 0;
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// The interval is in microseconds. An interval of 1000 gives 1000 samples per second, so 200
// remaining is under the 300 threshold and asks for 500 - 200 = 300, while 400 remaining asks for
// none. An interval of 0 counts as an infinite rate, and the request then saturates at the largest
// 32-bit value.
std::uint32_t refill_request(std::uint32_t sampler_interval, std::size_t remaining) {
  // Kept in single precision throughout: the thresholds (0.3 s, 0.5 s of
  // output) are compared and rounded as the float arithmetic gives them.
  const float rate = sampler_interval == 0 ? std::numeric_limits<float>::infinity()
                                           : 1'000'000.0f / static_cast<float>(sampler_interval);
  const auto left = static_cast<float>(remaining);
  if (!(0.3f * rate > left)) return 0;
  return saturating_u32(0.5f * rate - left);
}

// The lower limits are applied first and kMaxCachedSamples last, so the maximum wins even over a
// larger `buffer_size`. An interval of 0 takes the maximum directly, which also avoids dividing by
// zero.
std::size_t samples_cache_bound(std::uint32_t sampler_interval, std::uint32_t buffer_size) {
  const std::size_t minute =
      sampler_interval == 0 ? kMaxCachedSamples : kCachedSeconds * 1'000'000 / sampler_interval;
  return std::min(kMaxCachedSamples,
                  std::max({minute, kMinCachedSamples, std::size_t{buffer_size}}));
}

}  // namespace tavo::sensors::ky::wire
