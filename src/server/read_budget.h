// The bytes that all clients of a server together may hold in messages they
// have begun and not yet finished sending. Each holder keeps its own share and
// gives it back; any thread may call.
#pragma once

#include <atomic>
#include <cstddef>

namespace tavo::server {

class ReadBudget {
 public:
  explicit ReadBudget(std::size_t limit) : limit_(limit) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Sets a holder's share `held` to `wanted` bytes; false, leaving the share
  // as it was, when a growth would take the total past the limit.
  bool resize(std::size_t& held, std::size_t wanted) {
    std::size_t total = total_.load();
    for (;;) {
      const std::size_t next = total - held + wanted;
      if (wanted > held && next > limit_) return false;
      if (total_.compare_exchange_weak(total, next)) break;
    }
    held = wanted;
    return true;
  }

  void release(std::size_t& held) { resize(held, 0); }

  std::size_t total() const { return total_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> total_{0};
};

}  // namespace tavo::server
