// Waking many sleeping client loops for one broadcast without waking them one
// after the other from the event pump: every wake-up costs the waking thread a
// few microseconds (the kernel's wake-up of the sleeping thread), so the
// hundredth loop woken by the pump alone would start half a millisecond after
// the first. A WakeChain holds the loops that a broadcast found asleep; the
// pump wakes the first few, and every woken loop wakes a few more before it
// does its own work, so the wake-ups spread over the cores as a tree.
//
// LoopWake is a loop's end of it: shared between the client list and the
// loop, it holds how to wake the loop (and hand it the chain) until the loop
// clears it, after which a wake does nothing and answers false.
//
// Threads: `LoopWake::set`/`clear` on the loop's thread, `wake` and
// `WakeChain::wake_next` on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tavo::server {

class WakeChain;

class LoopWake {
 public:
  // `post` must return at once; it is called under this object's lock.
  using Post = std::function<void(std::shared_ptr<WakeChain>)>;

  void set(Post post);
  void clear();
  // Hands `chain` to the loop's wake-up; false when the loop has gone.
  bool wake(const std::shared_ptr<WakeChain>& chain);

 private:
  std::mutex mutex_;
  Post post_;
};

class WakeChain : public std::enable_shared_from_this<WakeChain> {
 public:
  // Loops woken by each woken loop before its own work.
  static constexpr std::size_t kPerLoop = 4;
  // Loops woken by the thread that starts the chain.
  static constexpr std::size_t kFirst = 4;

  // Wakes the first `kFirst` loops of `due`, which take the chain on.
  static void start(std::vector<std::shared_ptr<LoopWake>> due);

  // Wakes at most `count` further loops of the chain that have not gone yet.
  void wake_next(std::size_t count);

  explicit WakeChain(std::vector<std::shared_ptr<LoopWake>> due) : due_(std::move(due)) {}

 private:
  const std::vector<std::shared_ptr<LoopWake>> due_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tavo::server
