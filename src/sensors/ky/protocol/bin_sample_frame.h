// The binary sample frame of a Ky sensor: a fixed 6-byte header, then N
// little-endian 16-bit samples.
//
//   offset 0  '~'
//          1  format version
//          2  channel
//          3  (not interpreted)
//          4  N, unsigned 16-bit little-endian
//          6  2N bytes of samples
//
// Pure functions over bytes, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tavo::sensors::ky::wire {

inline constexpr std::uint8_t kBinFrameMarker = '~';
inline constexpr std::size_t kBinFrameHeaderSize = 6;

// The whole length (header and samples) that the header at the start of
// `header` announces; `header` must hold at least the 6 header bytes.
constexpr std::size_t bin_frame_length(std::span<const std::uint8_t> header) {
  return kBinFrameHeaderSize + 2 * (std::size_t{header[4]} | std::size_t{header[5]} << 8);
}

// A checked view of one binary frame; `samples` points into the frame's bytes.
struct BinSampleFrame {
  std::uint8_t version = 0;
  std::uint8_t channel = 0;
  std::uint16_t sample_count = 0;
  std::span<const std::uint8_t> samples;  // 2 * sample_count bytes
};

// The frame in `bytes`, or none unless `bytes` starts with '~' and is exactly
// as long as its header announces.
std::optional<BinSampleFrame> parse_bin_sample_frame(std::span<const std::uint8_t> bytes);

}  // namespace tavo::sensors::ky::wire
