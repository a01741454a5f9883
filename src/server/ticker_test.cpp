#include "server/ticker.h"

#include <gtest/gtest.h>

#include "util/log.h"

namespace tavo::server {
namespace {

// A closed tick channel ends the ticker; only a loop that is not closing
// counts that as a failure.
TEST(Ticker, AClosedChannelIsAFailureUnlessTheLoopIsClosing) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing);
    log::ScopedCapture capture;
    util::ManualClock clock;
    auto [tx, rx] = util::make_channel<util::Clock::TimePoint>();
    rx = TickReceiver();
    const std::atomic<bool> flag = closing;
    ticker(std::move(tx), clock, &flag);
    const auto errors = capture->messages(log::Level::Error);
    if (closing) {
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(errors,
                std::vector<std::string>{"Device-polling failed: sending on a closed channel"});
    }
  }
}

}  // namespace
}  // namespace tavo::server
