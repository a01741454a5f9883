/*
 * Turns frame-counter readings into frame distances and host instants. The pairwise difference
 * estimates whole counter turns from host time, corrects that by at most one turn, and otherwise
 * falls back on the bare counter difference. Hub placement builds on it, and nothing is kept
 * between calls.
 */
#include "sensors/ky/driver/sync_time.h"

#include <chrono>
#include <map>

#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver::sync_time {

namespace {

constexpr std::int64_t kFrameWrap = 2048;

// The 11-bit counter difference as a two's-complement number: -1024 to 1023.
std::int64_t wrapped_difference(std::uint16_t a, std::uint16_t b) {
  std::int64_t diff = (static_cast<std::int64_t>(a) - b) & (kFrameWrap - 1);
  return diff >= kFrameWrap / 2 ? diff - kFrameWrap : diff;
}

}  // namespace

std::int64_t time_difference(const KySync& a, const KySync& b) {
  if (a.usbsync_at < b.usbsync_at) return -time_difference(b, a);

  const std::int64_t d =
      std::chrono::duration_cast<std::chrono::microseconds>(a.usbsync_at - b.usbsync_at).count();
  // Elapsed times and half a millisecond widen the window: readings 10 ms apart, each taking 1000
  // us, give 8 to 11 after truncation.
  const std::int64_t lo = (d - static_cast<std::int64_t>(b.elapsed_us) - 500) / 1000;
  const std::int64_t hi = (d + static_cast<std::int64_t>(a.elapsed_us) + 500) / 1000;
  // Rounds to the nearest multiple of 2048: 5000 ms gives 4096, so counts 1904 and 1000 yield 904
  // + 4096 = 5000.
  const std::int64_t turns = (d / 1000 + kFrameWrap / 2) & ~(kFrameWrap - 1);
  const std::int64_t x = static_cast<std::int64_t>(a.sof_count) - b.sof_count + turns;

  if (x < lo) {
    if (x + kFrameWrap < hi) return x + kFrameWrap;
  } else {
    if (x <= hi) return x;
    if (x - kFrameWrap > lo) return x - kFrameWrap;
  }
  if (turns > 0) {
    TAVO_ERROR("Failed to compute time difference, invalid inputs? (A: {}, B: {})",
               util::debug_text(a), util::debug_text(b));
  }
  return wrapped_difference(a.sof_count, b.sof_count);
}

std::vector<device_sync::Instant> hub_start_offsets(std::span<const KySyncRecord> records) {
  std::vector<device_sync::Instant> starts;
  starts.reserve(records.size());
  for (const auto& record : records) {
    starts.push_back(record.ky_sync.usbsync_at +
                     std::chrono::microseconds(record.ky_sync.elapsed_us / 2));
  }
  std::map<std::uint8_t, std::size_t> reference_of_hub;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto [it, first_of_hub] = reference_of_hub.try_emplace(records[i].usb_root_hub, i);
    if (first_of_hub) continue;
    // A hub's first record is never moved, so `starts[k]` is still its own midpoint, whatever the
    // order of later records.
    const std::size_t k = it->second;
    const std::int64_t frames = time_difference(records[i].ky_sync, records[k].ky_sync);
    starts[i] = starts[k] + std::chrono::milliseconds(frames);
  }
  return starts;
}

}  // namespace tavo::sensors::ky::driver::sync_time
