#include "storage/common/sync_aliases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

// Over-aligned allocations of this test program (the per-thread elements among them) come
// filled with ones, so an element that was not value-initialised shows.
void* operator new(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (block == nullptr) throw std::bad_alloc();
  std::memset(block, 0xff, size);
  return block;
}
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }

namespace sheet::storage {
namespace {

constexpr int kThreads = 4;

// Runs body(i) on kThreads threads at once and waits for them.
template <class Body>
void OnThreads(Body body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(body, i);
  for (auto& thread : threads) thread.join();
}

// Waits, spinning, until `done` holds; false after ten seconds (a test that would hang).
template <class Done>
bool SpinUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Plain {
  std::int64_t number;
  double values[9];
  void* pointer;
};

// Counts its lives in statics the tests reset.
struct Tracked {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> unmade{0};
  Tracked() { ++made; }
  ~Tracked() { ++unmade; }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  int uses = 0;
};

TEST(PerThreadTest, EachThreadHasOneValueInitialisedElementThatNeverMoves) {
  PerThread<Plain> elements;
  std::vector<Plain*> seen(kThreads);
  std::atomic<int> started{0};
  OnThreads([&](int i) {
    Plain& first = elements.Local();
    EXPECT_EQ(first.number, 0);
    for (double value : first.values) EXPECT_EQ(value, 0.0);
    EXPECT_EQ(first.pointer, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&first) % 64, 0u) << "not on a cache line";
    first.number = i + 1;
    ++started;
    // Every thread has made its element before any looks again: the others' growth moves none.
    ASSERT_TRUE(SpinUntil([&] { return started.load() == kThreads; }));
    EXPECT_EQ(&elements.Local(), &first);
    EXPECT_EQ(elements.Local().number, i + 1);
    seen[static_cast<size_t>(i)] = &first;
  });
  EXPECT_EQ(std::set<Plain*>(seen.begin(), seen.end()).size(), size_t{kThreads});

  std::map<Plain*, std::int64_t> visited;
  elements.ForEach([&](Plain& element) { visited[&element] += element.number; });
  ASSERT_EQ(visited.size(), size_t{kThreads});
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(visited[seen[static_cast<size_t>(i)]], i + 1);
}

// One thread alternating between owners of the same type, and an owner made where a destroyed
// one was, never gets another owner's element.
TEST(PerThreadTest, OwnersOfOneTypeKeepTheirOwnElements) {
  PerThread<Plain> a;
  PerThread<Plain> b;
  a.Local().number = 1;
  b.Local().number = 2;
  EXPECT_EQ(a.Local().number, 1);
  EXPECT_EQ(b.Local().number, 2);
  EXPECT_NE(&a.Local(), &b.Local());
  for (int round = 0; round < 3; ++round) {
    auto owner = std::make_unique<PerThread<Plain>>();
    EXPECT_EQ(owner->Local().number, 0) << "round " << round;
    owner->Local().number = 7;
  }
}

TEST(PerThreadTest, ElementsLiveUntilTheOwnerGoesAndAreDestroyedWithIt) {
  Tracked::made = 0;
  Tracked::unmade = 0;
  {
    PerThread<Tracked> elements;
    OnThreads([&](int) {
      ++elements.Local().uses;
      ++elements.Local().uses;
    });
    EXPECT_EQ(Tracked::made, kThreads);
    EXPECT_EQ(Tracked::unmade, 0) << "an element went with its thread";
    int visits = 0;
    elements.ForEach([&](const Tracked& element) {
      ++visits;
      EXPECT_EQ(element.uses, 2);
    });
    EXPECT_EQ(visits, kThreads);
  }
  EXPECT_EQ(Tracked::made, kThreads);
  EXPECT_EQ(Tracked::unmade, kThreads);
}

TEST(QueuingMutexTest, HoldersExcludeEachOther) {
  QueuingMutex mutex;
  std::int64_t count = 0;  // plain: a lost update shows a missed exclusion
  constexpr int kRounds = 20000;
  OnThreads([&](int) {
    for (int round = 0; round < kRounds; ++round) {
      QueuingMutex::scoped_lock lock(mutex);
      count = count + 1;
    }
  });
  EXPECT_EQ(count, std::int64_t{kThreads} * kRounds);
}

TEST(QueuingRwMutexTest, WritersExcludeEveryoneAndReadersShare) {
  QueuingRwMutex mutex;
  std::int64_t count = 0;
  std::atomic<int> writersIn{0};
  std::atomic<bool> overlapped{false};
  constexpr int kRounds = 5000;
  OnThreads([&](int i) {
    for (int round = 0; round < kRounds; ++round) {
      const bool write = (i + round) % 2 == 0;
      QueuingRwMutex::scoped_lock lock(mutex, write);
      if (write) {
        if (writersIn.fetch_add(1) != 0) overlapped = true;
        count = count + 1;
        writersIn.fetch_sub(1);
      } else if (writersIn.load() != 0) {
        overlapped = true;
      }
    }
  });
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(count, std::int64_t{kThreads} * kRounds / 2);

  // Two readers hold the mutex at once.
  std::atomic<int> readersIn{0};
  OnThreads([&](int i) {
    if (i >= 2) return;
    QueuingRwMutex::scoped_lock lock(mutex, false);
    ++readersIn;
    EXPECT_TRUE(SpinUntil([&] { return readersIn.load() == 2; })) << "readers excluded";
  });
}

}  // namespace
}  // namespace sheet::storage
