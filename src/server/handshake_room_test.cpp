/*
 * Feeds a table of situations to the slot decision and compares both parts of the answer: who
 * gives way, in order, and when to look again. Time is a fixed constant, so waits are exact and no
 * test sleeps.
 */
#include "server/handshake_room.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo::server {
namespace {

using namespace std::chrono_literals;
using TimePoint = util::Clock::TimePoint;

// An hour past the clock's epoch, so that start times in the past stay positive.
constexpr TimePoint kNow = TimePoint{} + 1h;
constexpr util::Clock::Duration kGrace = 50ms;

// A handshake waiting for its peer for `waited`.
RunningHandshake awaiting(util::Clock::Duration waited) { return {kNow - waited, false}; }
const RunningHandshake kWorking{std::nullopt, false};
// Its wait is well past the grace, so only the flag keeps it from being picked a second time.
const RunningHandshake kGivingWay{kNow - 1s, true};

TEST(HandshakeRoom, TheLongestWaitsPastTheGraceGiveWayOnlyAsFarAsWaitingConnectionsNeed) {
  struct Case {
    std::string name;
    std::vector<RunningHandshake> running;
    std::size_t slots;
    std::size_t ready_waiting;
    std::vector<std::size_t> give_way;
    std::optional<TimePoint> look_again_at;
  };
  // In the case with waits of 20, 60 and 5 ms, three slots are needed: the 60 ms wait gives way,
  // then the 20 ms one stops the search and reaches the grace of 50 ms in another 30 ms. With one
  // giving way and one at work nobody can be picked, so the look again comes after a quarter of
  // the grace. A wait of exactly 50 ms is no longer below the grace and gives way.
  const std::vector<Case> cases = {
      {"nobody waits for a slot", {awaiting(1s), awaiting(2s)}, 2, 0, {}, {}},
      {"a free slot serves the waiting one", {awaiting(1s)}, 2, 1, {}, {}},
      {"the longest wait goes first",
       {awaiting(100ms), awaiting(900ms), awaiting(300ms)},
       3,
       1,
       {1},
       {}},
      {"as many as wait, longest first",
       {awaiting(100ms), awaiting(900ms), awaiting(300ms)},
       3,
       2,
       {1, 2},
       {}},
      {"never more than are running", {awaiting(1s), awaiting(2s)}, 2, 5, {1, 0}, {}},
      {"one giving way, the rest at work", {kGivingWay, kWorking}, 2, 3, {}, kNow + kGrace / 4},
      {"working handshakes are not cut short",
       {kWorking, awaiting(1s), kWorking},
       3,
       3,
       {1},
       kNow + kGrace / 4},
      {"free slots count against the need", {awaiting(1s), awaiting(2s)}, 4, 3, {1}, {}},
      {"those already giving way count against the need",
       {kGivingWay, awaiting(1s), awaiting(2s)},
       3,
       2,
       {2},
       {}},
      {"enough already giving way", {kGivingWay, awaiting(2s)}, 2, 1, {}, {}},
      {"a wait within the grace is kept, looked at again when it passes",
       {awaiting(10ms), kWorking},
       2,
       1,
       {},
       kNow + 40ms},
      {"exactly the grace gives way", {awaiting(kGrace)}, 1, 1, {0}, {}},
      {"past the grace first, then the next to pass it",
       {awaiting(20ms), awaiting(60ms), awaiting(5ms)},
       3,
       3,
       {1},
       kNow + 30ms},
      {"slots over the count leave nothing free", {awaiting(1s), awaiting(2s)}, 1, 1, {1}, {}},
      {"all working: look again soon", {kWorking, kWorking}, 2, 4, {}, kNow + kGrace / 4},
      {"all that wait give way, one at work: look again soon",
       {awaiting(1s), kWorking},
       2,
       2,
       {0},
       kNow + kGrace / 4},
      {"all giving way: their ends bring the slots", {kGivingWay, kGivingWay}, 2, 4, {}, {}},
  };
  for (const auto& c : cases) {
    const auto d = handshakes_to_give_way(c.running, c.slots, c.ready_waiting, kNow, kGrace);
    // Compares the order as well as the members, so the longest wait must come first.
    EXPECT_EQ(d.give_way, c.give_way) << c.name;
    EXPECT_EQ(d.look_again_at, c.look_again_at) << c.name;
  }
}

}  // namespace
}  // namespace tavo::server
