#include "server/wake_chain.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "server/server_state.h"

namespace tavo::server {
namespace {

// Stands in for client loops: a wake is queued like a post to the loop's
// io_context and run later, when the test lets the loop run.
struct Loops {
  std::vector<std::shared_ptr<LoopWake>> wakes;
  std::vector<int> woken;
  std::deque<std::pair<std::size_t, std::shared_ptr<WakeChain>>> posted;

  explicit Loops(std::size_t count) : woken(count, 0) {
    for (std::size_t i = 0; i < count; ++i) {
      wakes.push_back(std::make_shared<LoopWake>());
      wakes.back()->set([this, i](std::shared_ptr<WakeChain> chain) {
        ++woken[i];
        posted.emplace_back(i, std::move(chain));
      });
    }
  }
  // Runs the posted wakes, each passing the chain on, until none is left.
  void run_all() {
    while (!posted.empty()) {
      auto [loop, chain] = std::move(posted.front());
      posted.pop_front();
      chain->wake_next(WakeChain::kPerLoop);
    }
  }
};

TEST(WakeChain, EveryLoopStillThereIsWokenOnceAndTheStarterWakesOnlyTheFirst) {
  struct Case {
    std::size_t loops;
    std::set<std::size_t> gone;
  };
  const Case cases[] = {
      {0, {}},
      {1, {}},
      {WakeChain::kFirst, {}},
      {WakeChain::kFirst + 1, {0}},
      {100, {}},
      {100, {0, 1, 2, 3, 50, 99}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.loops << " loops, " << c.gone.size() << " gone");
    Loops loops(c.loops);
    for (auto gone : c.gone) loops.wakes[gone]->clear();
    WakeChain::start(loops.wakes);
    EXPECT_LE(loops.posted.size(), WakeChain::kFirst) << "the starter wakes only the first";
    loops.run_all();
    for (std::size_t i = 0; i < c.loops; ++i)
      EXPECT_EQ(loops.woken[i], c.gone.contains(i) ? 0 : 1) << "loop " << i;
  }
}

TEST(WakeChain, ABroadcastWakesOnlyTheLoopsThatAskedAndQueuesToAll) {
  ServerState state;
  Loops loops(5);
  std::vector<util::Receiver<OutgoingMessage>> outboxes;
  int own_waker_calls = 0;
  for (std::size_t i = 0; i < loops.wakes.size(); ++i) {
    auto [tx, rx] = util::make_channel<OutgoingMessage>();
    rx.set_waker([&own_waker_calls] { ++own_waker_calls; });
    state.clients.add(ClientEntry{state.clients.next_id(), "127.0.0.1:" + std::to_string(i),
                                  std::move(tx), std::make_shared<ClientFlow>(), loops.wakes[i]});
    outboxes.push_back(std::move(rx));
  }
  // Loops 1 and 3 are busy (not waiting for a wake).
  for (std::size_t i : {0, 2, 4}) ASSERT_TRUE(outboxes[i].arm_wake());

  const auto message = std::make_shared<const std::string>("event");
  state.clients.broadcast(message, 1 << 20);
  loops.run_all();
  EXPECT_EQ(loops.woken, (std::vector<int>{1, 0, 1, 0, 1}));
  EXPECT_EQ(own_waker_calls, 0) << "the broadcasting thread wakes no loop itself";
  for (auto& outbox : outboxes) EXPECT_EQ(outbox.try_recv().value(), message);

  // A wake is owed once per arming.
  state.clients.broadcast(message, 1 << 20);
  loops.run_all();
  EXPECT_EQ(loops.woken, (std::vector<int>{1, 0, 1, 0, 1}));
}

}  // namespace
}  // namespace tavo::server
