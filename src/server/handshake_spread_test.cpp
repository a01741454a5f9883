#include "server/handshake_spread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>

namespace tavo::server {
namespace {

using namespace std::chrono_literals;

TEST(HandshakeSpreadTest, LimitsStayWithinTheLastQuarterOfTheTimeOut) {
  for (const auto timeout : {800ms, 10000ms, 20000ms}) {
    SCOPED_TRACE(timeout.count());
    EXPECT_EQ(handshake_limit(timeout, 0), timeout);
    std::set<std::chrono::milliseconds::rep> seen;
    for (std::uint64_t sequence = 0; sequence < 64; ++sequence) {
      const auto limit = handshake_limit(timeout, sequence);
      EXPECT_LE(limit, timeout);
      EXPECT_GT(limit, timeout * 3 / 4);
      seen.insert(limit.count());
    }
    // Sessions started one after another are spread over the whole quarter.
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_NE(handshake_limit(timeout, 1), handshake_limit(timeout, 0));
    EXPECT_EQ(handshake_limit(timeout, 64), timeout);
  }
}

// A burst of 500 stalled handshakes started together is closed over a
// quarter of the time-out, no more than a sixteenth of them within any
// hundredth of it.
TEST(HandshakeSpreadTest, ABurstOfHandshakesIsNotClosedInOneWave) {
  const auto timeout = 10000ms;
  int per_slice[101] = {};
  for (std::uint64_t sequence = 0; sequence < 500; ++sequence)
    ++per_slice[handshake_limit(timeout, sequence).count() * 100 / timeout.count()];
  for (const int n : per_slice) EXPECT_LE(n, 500 / 16);
}

}  // namespace
}  // namespace tavo::server
