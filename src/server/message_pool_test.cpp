/*
 * Tests how message texts travel: make takes one from the pool, the last holder's release puts it
 * on the process-wide shelf, and an empty pool takes over the whole shelf. A recycled text is
 * recognised by its address. The tests share that shelf, so they search for a buffer rather than
 * expect it at a fixed turn.
 */
#include "server/message_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tavo::server {
namespace {

// Whether `pool` hands out `buffer` (filled from empty) among as many messages
// as it and the process-wide shelf can keep.
bool hands_out(MessagePool& pool, const std::string* buffer) {
  // Holding each message keeps its text from coming back, so the search passes through the pool's
  // texts and then the shelf's instead of meeting one buffer repeatedly.
  std::vector<OutgoingMessage> held;
  for (std::size_t i = 0; i < 2 * MessagePool::kKeptTexts + 1; ++i) {
    held.push_back(pool.make([](std::string& out) { out += "again"; }));
    // The fill appends, so a text that was not cleared would show its old content before "again".
    if (held.back().get() == buffer) return *held.back() == "again";
  }
  return false;
}

TEST(MessagePool, ATextLetGoByEveryHolderIsFilledAgainFromEmpty) {
  MessagePool pool;
  // Takes what earlier tests left on the shelf, so that the shelf has room.
  const auto warm = pool.make([](std::string& out) { out = "warm"; });
  auto first = pool.make([](std::string& out) { out = "first event"; });
  auto held_elsewhere = first;
  const std::string* buffer = first.get();
  EXPECT_EQ(*first, "first event");
  first.reset();
  const auto while_held = pool.make([](std::string& out) { out = "next"; });
  EXPECT_NE(while_held.get(), buffer) << "still held by another client";
  held_elsewhere.reset();
  EXPECT_TRUE(hands_out(pool, buffer));
}

TEST(MessagePool, AFillThatThrowsGivesItsTextBackAndLargeTextsAreNotKept) {
  MessagePool pool;
  const std::string* failed = nullptr;
  EXPECT_THROW(pool.make([&failed](std::string& out) {
    failed = &out;
    out = "half";
    throw std::runtime_error("cannot encode");
  }),
               std::runtime_error);
  // The failed text went to the back of the pool's own list, where take_text looks first.
  EXPECT_TRUE(hands_out(pool, failed));

  auto large = pool.make([](std::string& out) { out.assign(MessagePool::kKeptCapacity * 2, 'x'); });
  large.reset();
  auto small = pool.make([](std::string& out) { out = "y"; });
  EXPECT_LE(small->capacity(), MessagePool::kKeptCapacity);
}

TEST(MessagePool, MessagesOutliveTheirPoolAndAreLetGoOnOtherThreads) {
  std::vector<OutgoingMessage> messages;
  {
    MessagePool pool;
    for (int i = 0; i < 100; ++i)
      messages.push_back(pool.make([i](std::string& out) { out = std::to_string(i); }));
  }
  // Moving the vector makes the other thread the last holder, so the deleters run there, after the
  // pool is gone.
  std::thread other([taken = std::move(messages)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_EQ(*taken[static_cast<std::size_t>(i)], std::to_string(i));
    taken.clear();
  });
  other.join();
  MessagePool later;
  EXPECT_EQ(*later.make([](std::string& out) { out += "again"; }), "again");
}

}  // namespace
}  // namespace tavo::server
