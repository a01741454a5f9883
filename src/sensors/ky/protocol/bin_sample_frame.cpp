/*
 * Accepts a byte range as a sample frame only if marker and length both match, and returns a view
 * without copying samples.
 */
#include "sensors/ky/protocol/bin_sample_frame.h"

namespace tavo::sensors::ky::wire {

std::optional<BinSampleFrame> parse_bin_sample_frame(std::span<const std::uint8_t> bytes) {
  // The size test comes first because bin_frame_length reads bytes 4 and 5.
  if (bytes.size() < kBinFrameHeaderSize || bytes[0] != kBinFrameMarker) return std::nullopt;
  if (bin_frame_length(bytes) != bytes.size()) return std::nullopt;
  return BinSampleFrame{
      .version = bytes[1],
      .channel = bytes[2],
      .sample_count = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8),
      .samples = bytes.subspan(kBinFrameHeaderSize),
  };
}

}  // namespace tavo::sensors::ky::wire
