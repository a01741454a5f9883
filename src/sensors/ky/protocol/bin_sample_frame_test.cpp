/*
 * Checks the frame parser against frames from the simulator's builder, first intact and then cut,
 * lengthened or given another marker.
 */
#include "sensors/ky/protocol/bin_sample_frame.h"

#include <gtest/gtest.h>

#include "sim/ky_frames.h"

namespace tavo::sensors::ky::wire {
namespace {

using sim::bin_frame;

TEST(BinSampleFrameTest, ReadsTheHeaderOfAFrameOfTheAnnouncedLength) {
  const auto bytes = bin_frame(3, {0x0102, -2}, 1);
  const auto frame = parse_bin_sample_frame(bytes);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->version, 1);
  EXPECT_EQ(frame->channel, 3);
  EXPECT_EQ(frame->sample_count, 2);
  EXPECT_EQ(std::vector<std::uint8_t>(frame->samples.begin(), frame->samples.end()),
            (std::vector<std::uint8_t>{0x02, 0x01, 0xFE, 0xFF}));
  // 6 header bytes plus 2 samples of 2 bytes each.
  EXPECT_EQ(bin_frame_length(bytes), 10u);
}

TEST(BinSampleFrameTest, RefusesFramesWhoseLengthDisagreesWithTheHeader) {
  auto bytes = bin_frame(0, {1, 2});
  EXPECT_FALSE(parse_bin_sample_frame(std::span(bytes).first(9)));  // a sample cut short
  bytes.push_back(0);
  EXPECT_FALSE(parse_bin_sample_frame(bytes));                      // one byte too many
  EXPECT_FALSE(parse_bin_sample_frame(std::span(bytes).first(5)));  // header cut short
  // Restores the announced length, so that only the wrong marker can cause the next refusal.
  bytes.pop_back();
  bytes[0] = '+';
  EXPECT_FALSE(parse_bin_sample_frame(bytes));
  // A bare header announcing 0 samples is a complete frame of 6 bytes.
  EXPECT_TRUE(parse_bin_sample_frame(bin_frame(0, {})));
}

}  // namespace
}  // namespace tavo::sensors::ky::wire
