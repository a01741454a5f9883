/*
 * Gathers one frame reading per expected device under a mutex and settles one outcome per
 * generation, which the waiters copy out. The wait call that completes the set computes the start
 * frames and wakes the others; a waiter whose time runs out stores a timeout for all instead.
 * Opening a generation clears this shared state, and waiters notice by comparing the number they
 * entered with. An exception inside either operation leaves the barrier broken for later calls.
 */
#include "device_sync/usb_sof_barrier.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::device_sync {

namespace {

// Longest stretch of real time a waiter sleeps before it reads the barrier's
// clock again, so that a virtual clock's progress is seen promptly.
constexpr auto kClockPollSlice = std::chrono::milliseconds(10);

constexpr std::uint64_t kFrameSafetyMargin = 20;
// Keeps the low 11 bits, the width of a USB frame number, so 2050 becomes 2.
constexpr std::uint64_t kFrameMask = 0x7FF;

}  // namespace

// Frame 0 is a valid answer, so a missing hub or another kind of outcome is told apart by nullopt.
std::optional<std::uint16_t> SofSyncResult::frame_for(std::uint8_t hub) const {
  if (kind_ != Kind::TargetSof) return std::nullopt;
  auto it = frames_.find(hub);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

void SofSyncResult::fmt_debug(std::string& out) const {
  switch (kind_) {
    case Kind::TargetSof:
      util::DebugTuple(out, "TargetSof").field(frames_);
      return;
    case Kind::Timeout:
      out.append("Timeout");
      return;
    case Kind::Aborted:
      out.append("Aborted");
      return;
  }
}

struct UsbSofBarrier::State {
  explicit State(util::Clock& c) : clock(c) {}

  util::Clock& clock;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t generation = 0;
  std::set<std::string, std::less<>> expected;
  // Keys come only from expected and both are reset together, so equal sizes mean that every
  // expected device has arrived.
  std::map<std::string, SofSyncEntry, std::less<>> results;
  std::optional<SofSyncResult> outcome;  // none while pending
  bool broken = false;
};

namespace {

// Runs `body` under the barrier's lock; a failure that escapes it marks the
// barrier broken, as a thread ending abnormally while holding the lock does.
template <typename Lock, typename Body>
auto guarded(Lock& lock, bool& broken, std::condition_variable& changed, Body&& body) {
  try {
    return body();
  } catch (...) {
    // The caller owns the lock, so it is still held here and the flag is set before any other
    // thread can enter.
    if (lock.owns_lock()) {
      broken = true;
      changed.notify_all();
    }
    throw;
  }
}

}  // namespace

UsbSofBarrier::UsbSofBarrier() : UsbSofBarrier(util::steady_clock()) {}

UsbSofBarrier::UsbSofBarrier(util::Clock& clock) : state_(std::make_shared<State>(clock)) {}

std::expected<void, LockPoisoned> UsbSofBarrier::start_generation(
    std::span<const std::string> ids) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.broken) return std::unexpected(LockPoisoned{});
  return guarded(lock, s.broken, s.changed, [&]() -> std::expected<void, LockPoisoned> {
    // The number and the cleared outcome change under one lock hold. Without the new number, a
    // woken waiter would take the empty outcome for a result still pending.
    ++s.generation;
    s.expected = std::set<std::string, std::less<>>(ids.begin(), ids.end());
    s.results.clear();
    s.outcome.reset();
    s.changed.notify_all();
    return {};
  });
}

std::expected<SofSyncResult, LockPoisoned> UsbSofBarrier::wait(std::string_view device_id,
                                                               const SofSyncEntry& entry,
                                                               util::Clock::Duration timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.broken) return std::unexpected(LockPoisoned{});
  return guarded(lock, s.broken, s.changed, [&]() -> std::expected<SofSyncResult, LockPoisoned> {
    const std::uint64_t g = s.generation;
    if (!s.expected.contains(device_id)) {
      TAVO_WARN("UsbSofBarrier: Device {} not in expected device list for generation {}", device_id,
                g);
      return SofSyncResult::aborted();
    }
    // Tested before storing, so a latecomer cannot alter a settled generation.
    if (s.outcome) {
      TAVO_INFO("UsbSofBarrier: Device {} generation {} already has result {}", device_id, g,
                util::debug_text(*s.outcome));
      return *s.outcome;
    }
    // A device that calls again while the outcome is pending replaces its entry and is still
    // counted once.
    s.results.insert_or_assign(std::string(device_id), entry);
    if (s.results.size() == s.expected.size()) {
      TAVO_INFO("UsbSofBarrier: Device {} generation {} all devices arrived", device_id, g);
      s.outcome = SofSyncResult::target_sof(compute_start_frames(s.results, s.clock));
      s.changed.notify_all();
      return *s.outcome;
    }

    const auto wait_start = s.clock.now();
    auto remaining = timeout;
    for (;;) {
      // The condition variable sleeps in real time while the deadline runs on the barrier's clock,
      // hence the short slices: 500 ms left sleeps at most 10 ms, 4 ms left sleeps 4. A negative
      // timeout is raised to zero below.
      const auto slice = std::min<util::Clock::Duration>(remaining, kClockPollSlice);
      const bool slice_ran_out =
          s.changed.wait_for(lock, std::max<util::Clock::Duration>(slice, {})) ==
          std::cv_status::timeout;
      if (s.broken) return std::unexpected(LockPoisoned{});
      // Must precede the outcome test: by the time this waiter wakes, the stored outcome may
      // already belong to the newer generation.
      if (s.generation != g) {
        TAVO_WARN("UsbSofBarrier: Device {} generation {} aborted due to generation change to {}",
                  device_id, g, s.generation);
        return SofSyncResult::aborted();
      }
      // Tested before the elapsed time, so a result that arrives just as the time runs out still
      // wins.
      if (s.outcome) {
        TAVO_INFO("UsbSofBarrier: Device {} generation {} received result {}", device_id, g,
                  util::debug_text(*s.outcome));
        return *s.outcome;
      }
      const auto waited = s.clock.now() - wait_start;
      if (waited >= timeout) {
        if (slice_ran_out) {
          TAVO_WARN("UsbSofBarrier: Device {} generation {} timed out waiting for sync", device_id,
                    g);
        } else {
          TAVO_WARN(
              "UsbSofBarrier: Device {} generation {} timed out waiting for sync (spurious "
              "wakeup)",
              device_id, g);
        }
        // Stored for the whole generation, so the other waiters leave through the outcome branch
        // even if their own time is not up.
        s.outcome = SofSyncResult::timeout();
        s.changed.notify_all();
        return SofSyncResult::timeout();
      }
      remaining = timeout - waited;
    }
  });
}

std::uint64_t UsbSofBarrier::generation() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation;
}

std::size_t UsbSofBarrier::arrived() const {
  std::lock_guard lock(state_->mutex);
  return state_->results.size();
}

void UsbSofBarrier::mark_broken_for_tests() {
  std::lock_guard lock(state_->mutex);
  state_->broken = true;
  state_->changed.notify_all();
}

SofSyncResult::FrameMap UsbSofBarrier::compute_start_frames(
    const std::map<std::string, SofSyncEntry, std::less<>>& entries, util::Clock& clock) {
  std::map<std::uint8_t, std::vector<const SofSyncEntry*>> by_hub;
  // The pointers refer into entries, which must stay unchanged while they are in use.
  for (const auto& [id, entry] : entries) by_hub[entry.usb_root_hub].push_back(&entry);

  SofSyncResult::FrameMap frames;
  for (const auto& [hub, hub_entries] : by_hub) {
    const auto now = clock.now();
    std::uint64_t latest = 0;
    for (const SofSyncEntry* e : hub_entries) {
      const auto reply_at = e->frame.requested_at + std::chrono::microseconds(e->frame.elapsed_us);
      // A reply later than now counts as age 0; its negative difference would turn into a huge
      // unsigned number.
      const std::uint64_t age_ms =
          reply_at > now
              ? 0
              : static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - reply_at).count());
      // Rounds up, so 1000 us gives 1 and 1001 us gives 2. Widening first keeps the added 999 from
      // overflowing 32 bits.
      const std::uint64_t prepare_ms =
          (static_cast<std::uint64_t>(e->sampler_prepare_us) + 999) / 1000;
      // The maximum is taken before wrapping: of 2050 and 30 the hub needs 2050, sent out as 2,
      // whereas masking first would pick 30.
      latest = std::max(latest, e->frame.sof_count + age_ms + prepare_ms + kFrameSafetyMargin);
    }
    frames[hub] = static_cast<std::uint16_t>(latest & kFrameMask);
  }
  return frames;
}

}  // namespace tavo::device_sync
