#include "server/client_places.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavo::server {
namespace {

using namespace std::chrono_literals;
using Verdict = PlaceChoice::Verdict;
using Duration = util::Clock::Duration;

const util::Clock::TimePoint kNow{std::chrono::hours(1)};

PlaceHolder served() { return PlaceHolder{true, std::nullopt, false}; }
PlaceHolder computing() { return PlaceHolder{false, std::nullopt, false}; }
// A handshake whose peer's last bytes (or the server's last flight) are `ago` old.
PlaceHolder silent_for(Duration ago) { return PlaceHolder{false, kNow - ago, false}; }
PlaceHolder giving_up(Duration ago) { return PlaceHolder{false, kNow - ago, true}; }

struct Case {
  std::string name;
  std::vector<PlaceHolder> holders;
  std::size_t places;
  std::size_t newcomers;
  Verdict verdict;
  std::vector<std::size_t> give_up;
  std::optional<Duration> stalled_in;
};

TEST(ChoosePlaces, OnlyAPeerSilentLongEnoughSinceItsLastBytesGivesItsPlaceUp) {
  const std::vector<Case> cases = {
      {"a free place, whoever stalls", {served(), silent_for(9s)}, 3, 1, Verdict::Room, {}, {}},
      {"every place a served client's", {served(), served()}, 2, 1, Verdict::Full, {}, {}},
      {"a handshake computing may still fail",
       {served(), computing()},
       2,
       1,
       Verdict::Wait,
       {},
       {}},
      // However long ago its handshake began to wait: its last answer counts.
      {"a peer that answered 1.9 s ago",
       {served(), silent_for(1900ms)},
       2,
       1,
       Verdict::Wait,
       {},
       100ms},
      {"a peer silent for 2 s", {served(), silent_for(2s)}, 2, 1, Verdict::Wait, {1}, {}},
      {"the longest silent goes first",
       {silent_for(3s), silent_for(5s), served(), silent_for(4s)},
       4,
       2,
       Verdict::Wait,
       {1, 3},
       {}},
      {"as many as the newcomers lack, beyond those asked",
       {giving_up(6s), silent_for(3s), silent_for(4s), silent_for(5s)},
       4,
       3,
       Verdict::Wait,
       {3, 2},
       {}},
      {"one asked already for the one newcomer",
       {giving_up(6s), silent_for(3s)},
       2,
       1,
       Verdict::Wait,
       {},
       {}},
      {"the nearest to stalling sets the next look",
       {silent_for(500ms), silent_for(1500ms), computing()},
       3,
       1,
       Verdict::Wait,
       {},
       500ms},
      {"served clients are never asked, however long they were silent",
       {served(), PlaceHolder{true, kNow - 60s, false}},
       2,
       1,
       Verdict::Full,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto choice = choose_places(c.holders, c.places, c.newcomers, kNow);
    EXPECT_EQ(choice.verdict, c.verdict);
    EXPECT_EQ(choice.give_up, c.give_up);
    EXPECT_EQ(choice.stalled_in, c.stalled_in);
  }
}

// A handshake asked to give its place up may succeed first (its peer
// answered at that moment): its client is then served in that place. Until
// its session has ended, a place given up is still held, so a newcomer never
// has room at the cap, whichever way the race goes.
TEST(ChoosePlaces, APlaceGivenUpIsFreeOnlyOnceItsSessionHasEnded) {
  // Asked, and still in its handshake: the newcomer waits.
  std::vector<PlaceHolder> holders = {served(), giving_up(3s)};
  EXPECT_EQ(choose_places(holders, 2, 1, kNow).verdict, Verdict::Wait);
  // Its handshake succeeded instead: every place is a served client's.
  holders[1] = PlaceHolder{true, std::nullopt, true};
  EXPECT_EQ(choose_places(holders, 2, 1, kNow).verdict, Verdict::Full);
  // Its session ended: the place is free.
  holders.pop_back();
  EXPECT_EQ(choose_places(holders, 2, 1, kNow).verdict, Verdict::Room);
  // Never room while the holders fill the places, whatever they are.
  for (const auto& holder : {served(), computing(), silent_for(9s), giving_up(9s)})
    EXPECT_NE(choose_places(std::vector<PlaceHolder>(3, holder), 3, 4, kNow).verdict,
              Verdict::Room);
}

}  // namespace
}  // namespace tavo::server
