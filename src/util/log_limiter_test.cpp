#include "util/log_limiter.h"

#include <gtest/gtest.h>

namespace tavo::log {
namespace {

using namespace std::chrono_literals;

TEST(RepeatLimiter, WritesABurstPerKindAndWindowAndHandsBackWhatItHeld) {
  RepeatLimiter limiter(10s, 2);
  const RepeatLimiter::TimePoint t0{1h};
  std::optional<RepeatLimiter::Held> ended;
  std::string written;
  auto entry = [&](std::string_view kind, std::string_view text, RepeatLimiter::TimePoint at) {
    if (limiter.admit(kind, text, at, ended)) written += std::string(text) + " ";
  };

  for (const char* text : {"a", "a", "a", "a"}) entry("refused", text, t0);
  entry("received", "x", t0 + 1s);  // another kind has its own burst
  EXPECT_EQ(written, "a a x ");
  EXPECT_FALSE(ended);

  entry("refused", "b", t0 + 9s);  // still the first window
  EXPECT_FALSE(ended);
  entry("refused", "c", t0 + 10s);  // a new window: written, the old one ends
  EXPECT_EQ(written, "a a x c ");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, "refused");
  EXPECT_EQ(ended->count, 3u);
  EXPECT_EQ(ended->last, "b");
  EXPECT_FALSE(ended->identical);

  for (int i = 0; i < 3; ++i) entry("refused", "c", t0 + 11s);
  entry("received", "y", t0 + 20s);  // its window ended with nothing held
  EXPECT_FALSE(ended);
  const auto left = limiter.drain();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].count, 2u);
  EXPECT_TRUE(left[0].identical);
  EXPECT_TRUE(limiter.drain().empty());
}

}  // namespace
}  // namespace tavo::log
