/*
 * Turns start records into offsets in three passes. Clock readings are first converted to start
 * instants, then records of one hub and frame are given the earliest start of their group, and
 * last each start is measured against the earliest start and a reference. `starts` runs parallel
 * to `records`, with an empty entry for a record that has no start, so both later loops can go by
 * index or input order.
 */
#include "backend/time_sync.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "device_sync/clock_reading.h"
#include "util/debug_text.h"
#include "util/log.h"
#include "util/multi_line_debug.h"

namespace tavo::backend::time_sync {

namespace {

using protocol::TimeOffset;

std::uint32_t clamp_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Whole microseconds of a non-negative span; 0 for a negative one.
std::uint64_t whole_us(util::Clock::Duration span) {
  // Keeps a negative span from wrapping to a huge unsigned value in the cast below.
  if (span <= util::Clock::Duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(span).count());
}

// Whole sample periods in `span`, rounded to the nearest.
std::uint32_t count_periods(util::Clock::Duration span, std::optional<std::uint32_t> period_us) {
  if (!period_us || *period_us == 0) return 0;
  // A span beyond UINT32_MAX microseconds, about 71 minutes, counts as that long. The sum below is
  // done in 64 bits, so adding half a period cannot overflow.
  const std::uint64_t us = std::min<std::uint64_t>(whole_us(span), UINT32_MAX);
  // Adding half a period rounds to the nearest: with a period of 10000, 14999 us gives 19999 /
  // 10000 = 1 and 15000 us gives 20000 / 10000 = 2.
  return clamp_u32((us + *period_us / 2) / *period_us);
}

// `records` must not be empty. Only the first record is checked for having both values; one that
// lacks either then compares unequal to it.
bool all_on_one_frame(const std::vector<StartTime>& records) {
  const auto& first = records.front();
  if (!first.usb_root_hub || !first.sof_start_frame) return false;
  return std::all_of(records.begin(), records.end(), [&](const StartTime& r) {
    return r.usb_root_hub == first.usb_root_hub && r.sof_start_frame == first.sof_start_frame;
  });
}

std::vector<TimeOffset> zeros(const std::vector<StartTime>& records) {
  std::vector<TimeOffset> out;
  for (const auto& r : records) out.push_back(TimeOffset{r.sensor_id, 0, 0, 0});
  return out;
}

}  // namespace

std::vector<TimeOffset> start_time_offsets(std::vector<StartTime> records) {
  return start_time_offsets(std::move(records), util::steady_clock());
}

std::vector<TimeOffset> start_time_offsets(std::vector<StartTime> records, util::Clock& clock) {
  // One record with neither value empties the whole result, whereas a record whose reading has no
  // root hub passes here and is only left out further down.
  if (records.empty() || std::any_of(records.begin(), records.end(), [](const StartTime& r) {
        return !r.start_time && !r.clock_reading;
      })) {
    return {};
  }
  if (records.size() == 1 || all_on_one_frame(records)) return zeros(records);

  // The start instants of sensors that started on a root hub's frame clock,
  // placed by their families from their readings. (The log texts name the Ky
  // sensors, the family whose starts these are.)
  std::vector<device_sync::HubClockReading> pairs;
  for (const auto& r : records) {
    if (r.clock_reading && r.usb_root_hub) pairs.push_back({*r.clock_reading, *r.usb_root_hub});
  }
  if (log::enabled(log::Level::Trace)) {
    std::vector<std::pair<device_sync::ClockReading, std::uint8_t>> shown;
    for (const auto& p : pairs) shown.emplace_back(p.reading, p.usb_root_hub);
    TAVO_TRACE("Ky Sensors: '{}'", util::debug_text(shown));
  }
  const auto hub_starts = device_sync::start_instants(pairs);
  TAVO_TRACE("Ky Sensor start-times: {}", util::debug_text(hub_starts));
  // `hub_starts` is matched to the records by position, so this condition must stay the same as
  // the one that filled `pairs`. A start from a reading replaces any `start_time` already in the
  // record.
  std::size_t next = 0;
  for (auto& r : records) {
    if (r.clock_reading && r.usb_root_hub) r.start_time = hub_starts[next++];
  }

  std::map<std::pair<std::uint8_t, std::uint16_t>, device_sync::Instant> group_start;
  for (const auto& r : records) {
    if (!r.usb_root_hub || !r.start_time || !r.sof_start_frame) continue;
    auto [it, added] =
        group_start.try_emplace({*r.usb_root_hub, *r.sof_start_frame}, *r.start_time);
    // Keeps the earliest start of the group: two sensors on hub 0, frame 100, placed at T and T +
    // 5 ms, both count as started at T.
    if (!added) it->second = std::min(it->second, *r.start_time);
  }
  auto effective_start = [&](const StartTime& r) -> std::optional<device_sync::Instant> {
    if (r.usb_root_hub && r.sof_start_frame) {
      auto it = group_start.find({*r.usb_root_hub, *r.sof_start_frame});
      if (it == group_start.end()) return std::nullopt;
      return it->second;
    }
    return r.start_time;
  };

  std::vector<std::optional<device_sync::Instant>> starts;
  std::optional<device_sync::Instant> latest;
  // Beginning at the current instant means that starts which all lie in the future are measured
  // from now, and that `start - earliest` is never negative.
  device_sync::Instant earliest = clock.now();
  std::optional<device_sync::Instant> earliest_frame_start;
  for (const auto& r : records) {
    starts.push_back(effective_start(r));
    const auto& start = starts.back();
    if (!start) {
      TAVO_ERROR("No start-time for: '{}'", util::multi_line_debug(util::debug_text(r)));
      continue;
    }
    latest = latest ? std::max(*latest, *start) : *start;
    earliest = std::min(earliest, *start);
    if (r.sof_start_frame)
      earliest_frame_start =
          earliest_frame_start ? std::min(*earliest_frame_start, *start) : *start;
  }
  // False when no record has a frame, or when the earliest frame start is itself the latest start;
  // the latest start is then the reference.
  const bool frame_reference = earliest_frame_start && latest && *earliest_frame_start < *latest;

  std::vector<TimeOffset> offsets;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!starts[i]) continue;
    const StartTime& r = records[i];
    const device_sync::Instant start = *starts[i];
    TimeOffset offset{r.sensor_id, clamp_u32(whole_us(start - earliest)), 0, 0};
    if (frame_reference) {
      // With a frame start at T and 10 ms periods, a sensor started at T + 40 ms gets 4 pad
      // samples and one at T - 20 ms gets 2 samples. A record with a frame cannot lie before the
      // reference, so at equality it keeps both zeros.
      if (start > *earliest_frame_start)
        offset.pad_samples_n = count_periods(start - *earliest_frame_start, r.sample_period_us);
      else if (!r.sof_start_frame)
        offset.samples_n = count_periods(*earliest_frame_start - start, r.sample_period_us);
    } else {
      // `latest` is set here, since this record has a start. For starts at T and T + 30 ms with 10
      // ms periods, the first gets 3 samples and the second 0.
      offset.samples_n = count_periods(*latest - start, r.sample_period_us);
    }
    offsets.push_back(std::move(offset));
  }
  return offsets;
}

}  // namespace tavo::backend::time_sync
