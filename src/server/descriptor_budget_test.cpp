/*
 * Checks the two caps against tables of limits, with values on both sides of each bound, and then
 * the raising of the limit on the running process itself. The tables need no system call; the last
 * test changes a process-wide setting and puts it back at its end.
 */
#include "server/descriptor_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace tavo::server {
namespace {

TEST(DescriptorBudgetTest, SessionsFitBelowTheLimitAfterTheReserves) {
  ServerSettings few_waiting;
  few_waiting.max_waiting_connections = 4;
  few_waiting.max_pending_handshakes = 2;
  struct Case {
    std::uint64_t limit;
    // A reference, so both settings objects are declared before the table and outlive it.
    const ServerSettings& settings;
    std::size_t cap;
  };
  const ServerSettings defaults;  // 128 waiting, 32 handshakes: 449 reserved
  // With 449 reserved, 1024 leaves 575, which is 143 sessions of four descriptors. 452 leaves
  // three, too few for one session, and 453 leaves exactly four.
  const Case cases[] = {
      {1024, defaults, 143},    // the usual soft limit when it cannot be raised
      {4096, defaults, 911},    // the usual hard limit
      {20000, defaults, 1024},  // threads bound it, not descriptors
      {1u << 20, defaults, 1024}, {449, defaults, 0},  // nothing left beyond the reserve
      {452, defaults, 0},         {453, defaults, 1},
      {0, defaults, 0},           {1024, few_waiting, 189},  // 256 + 5 + 4 reserved
  };
  for (const auto& c : cases) EXPECT_EQ(session_cap(c.limit, c.settings), c.cap) << c.limit;
}

TEST(DescriptorBudgetTest, WaitingConnectionsGrowWithTheLimitWithinTheirBounds) {
  struct Case {
    std::uint64_t limit;
    std::size_t waiting;
  };
  // 1280 leaves 1024 beyond the reserve, whose eighth is just the minimum of 128; eight
  // descriptors more give 129. 8447 leaves 8191, rounded down to 1023.
  const Case cases[] = {
      {0, 128},     {256, 128},   {1024, 128},  // the usual soft limit
      {1280, 128},  {1288, 129},  {4096, 480},  // the usual hard limit
      {8447, 1023}, {8448, 1024}, {1u << 20, 1024},
  };
  for (const auto& c : cases) EXPECT_EQ(waiting_cap(c.limit), c.waiting) << c.limit;
}

TEST(DescriptorBudgetTest, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64)
    GTEST_SKIP() << "no finite hard limit";
  rlimit lowered = before;
  // Halving the soft limit makes sure there is something to raise, even where it already equals
  // the hard one.
  lowered.rlim_cur = before.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_EQ(raise_descriptor_limit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace tavo::server
