// The meeting point that gives the sensors of one start command a common
// USB start frame per root hub.
//
// The back end owns one barrier and opens a generation per start command
// (`start_generation`, back-end thread); each device thread of that start
// calls `wait` with its latest frame-counter reading. The last expected device
// to arrive computes one start frame per root hub, and every waiter leaves with
// that answer; a time-out or a newer generation sends them away with `Timeout`
// or `Aborted`, after which each starts on its own.
//
// `UsbSofBarrier` is a shared handle: copies refer to one state, which lives as
// long as the last copy. The clock it was made with must outlive every copy.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "device_sync/frame_reading.h"
#include "util/clock.h"

namespace tavo::device_sync {

// What one device hands in.
struct SofSyncEntry {
  device_sync::FrameReading frame;
  // Time the sensor's sampler needs before it can start, in microseconds.
  std::uint32_t sampler_prepare_us = 0;
  // Index of the USB root hub the sensor hangs on.
  std::uint8_t usb_root_hub = 0;
};

// The outcome of a wait: `TargetSof` with a start frame (0 to 2047) per root
// hub, `Timeout` or `Aborted`.
class SofSyncResult {
 public:
  enum class Kind : std::uint8_t { TargetSof, Timeout, Aborted };
  using FrameMap = std::map<std::uint8_t, std::uint16_t>;

  static SofSyncResult target_sof(FrameMap frames) {
    return SofSyncResult(Kind::TargetSof, std::move(frames));
  }
  static SofSyncResult timeout() { return SofSyncResult(Kind::Timeout, {}); }
  static SofSyncResult aborted() { return SofSyncResult(Kind::Aborted, {}); }

  Kind kind() const { return kind_; }
  // The start frames of a `TargetSof` (empty for the other kinds).
  const FrameMap& frames() const { return frames_; }
  // The start frame of root hub `hub`, when this is `TargetSof` and names it.
  std::optional<std::uint16_t> frame_for(std::uint8_t hub) const;

  // "TargetSof({0: 123, 1: 7})", "Timeout" or "Aborted".
  void fmt_debug(std::string& out) const;

  friend bool operator==(const SofSyncResult&, const SofSyncResult&) = default;

 private:
  SofSyncResult(Kind kind, FrameMap frames) : kind_(kind), frames_(std::move(frames)) {}

  Kind kind_;
  FrameMap frames_;
};

// The error of every barrier operation once a thread failed while holding the
// barrier's lock.
struct LockPoisoned {
  void fmt_debug(std::string& out) const { out.append("LockPoisoned"); }
  friend bool operator==(const LockPoisoned&, const LockPoisoned&) = default;
};

class UsbSofBarrier {
 public:
  // A barrier in generation 0 with nothing expected: every wait is `Aborted`
  // until the first generation opens.
  UsbSofBarrier();
  explicit UsbSofBarrier(util::Clock& clock);

  // Opens the next generation expecting `ids` (duplicates count once), drops
  // the entries and outcome of the previous one and wakes its waiters, which
  // leave with `Aborted`.
  std::expected<void, LockPoisoned> start_generation(std::span<const std::string> ids);

  // Hands in `entry` for `device_id` and blocks for at most `timeout` after the
  // entry was stored, until every expected device of the generation arrived
  // (`TargetSof`), the time-out ran out (`Timeout`, then stored for every
  // device of the generation), or a new generation opened (`Aborted`). A device
  // that is not expected gets `Aborted` at once; one that arrives after the
  // outcome is known gets that outcome.
  std::expected<SofSyncResult, LockPoisoned> wait(std::string_view device_id,
                                                  const SofSyncEntry& entry,
                                                  util::Clock::Duration timeout);

  // The current generation number and how many expected devices have handed
  // in their entry in it (a snapshot, for diagnostics and tests).
  std::uint64_t generation() const;
  std::size_t arrived() const;

  // Marks the barrier broken as a failure while holding its lock would. Tests only.
  void mark_broken_for_tests();

  // One start frame per root hub among `entries`: the largest, over a hub's
  // entries, of sof_count + whole ms since the reply arrived + the preparation
  // time in ms rounded up + 20, modulo 2048.
  static SofSyncResult::FrameMap compute_start_frames(
      const std::map<std::string, SofSyncEntry, std::less<>>& entries, util::Clock& clock);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavo::device_sync
