/*
 * Carries a clock reading forward to a later device up-time and writes readings as debug text.
 * Both range checks come before the first assignment, so a refused step leaves no field half
 * moved.
 */
#include "sensors/ky/driver/ky_sync.h"

#include <chrono>
#include <limits>

#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {

void KySync::advance(std::uint64_t new_uptime_us) {
  if (new_uptime_us < uptime_us) {
    TAVO_ERROR("Previous uptime ({} us) is later than the new uptime: {} us", uptime_us,
               new_uptime_us);
    return;
  }
  const std::uint64_t delta_us = new_uptime_us - uptime_us;
  // The host instant counts in nanoseconds: a span past what it holds (some
  // 290 000 years) can only come from a corrupt reply.
  using Rep = device_sync::Instant::duration::rep;
  constexpr auto kNsPerUs =
      std::chrono::duration_cast<device_sync::Instant::duration>(std::chrono::microseconds(1))
          .count();
  // The limit is divided instead of the step being multiplied, so the check itself cannot
  // overflow.
  const Rep room = std::numeric_limits<Rep>::max() - usbsync_at.time_since_epoch().count();
  if (delta_us > static_cast<std::uint64_t>(room / kNsPerUs)) {
    TAVO_ERROR("Uptime step of {} us from {} us is out of range; reading kept", delta_us,
               uptime_us);
    return;
  }
  usbsync_at += device_sync::Instant::duration(static_cast<Rep>(delta_us) * kNsPerUs);
  // Milliseconds are cut off per call, and the remainder is not carried over: 1998 us adds one
  // frame. From 2046, a step of 3000 us gives 2049 % 2048 = 1.
  sof_count = static_cast<std::uint16_t>((sof_count + (delta_us / 1000) % 2048) % 2048);
  uptime_us = new_uptime_us;
}

void KySync::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "KySync")
      .field("usbsync_at", usbsync_at)
      .field("elapsed_us", elapsed_us)
      .field("uptime_us", uptime_us)
      .field("sof_count", sof_count);
}

}  // namespace tavo::sensors::ky::driver
