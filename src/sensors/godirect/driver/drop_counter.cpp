/*
 * Sets up a device with a single sensor and turns its occasional packets into a steady series.
 * Start-up adjusts the sensor records, sets the period and stores the sensor number that later
 * reads put on filled-in values. Each read passes on a packet or repeats the stored count, so it
 * depends on a successful start-up and on the count left by earlier reads.
 */
#include "sensors/godirect/driver/drop_counter.h"

#include <chrono>

#include "util/log.h"

namespace tavo::sensors::godirect::driver::drop_counter {

GdResult<void> DropCounterModel::start_up(GdDevice& device) {
  TAVO_DEBUG("Initialising drop counter: '{}'", model_name());
  if (auto enabled = device.enable_default_mask(); !enabled) return enabled;
  for (auto& slot : device.sensor_table()) {
    if (!slot) continue;
    slot->typ_measurement_period = kPeriodUs;
    slot->max_measurement = kMaxDrops;
  }
  if (auto set = device.set_measurement_period(kPeriodUs); !set) return set;
  const auto sensors = device.sensor_list();
  // An empty table is refused as well as one with several sensors, so front() below has an
  // element.
  if (sensors.size() != 1) return std::unexpected(protocol::BridgeError::InvalidParameters());
  sensor_number_ = static_cast<std::uint8_t>(sensors.front().sensor_number);
  return {};
}

GdResult<wire::GoDirectSampleSet> DropCounterModel::read_samples(GdDevice& device,
                                                                 util::Clock::TimePoint reference) {
  TAVO_TRACE("reading sensor data");
  auto read = device.read_int_samples();
  if (!read) return std::unexpected(read.error());

  const std::int64_t period_us = device.measurement_period();
  const auto since = device.clock().now() - reference;
  // A reference at or after the current time counts as no elapsed time, which keeps the period
  // count from going negative.
  const std::int64_t elapsed_us =
      since > util::Clock::Duration::zero()
          ? std::chrono::duration_cast<std::chrono::microseconds>(since).count()
          : 0;
  // Whole periods only: 120000 us at 50000 us gives 2 repeats, and the remaining 20000 us add
  // none.
  const std::int64_t periods = period_us > 0 ? elapsed_us / period_us : 0;

  std::optional<wire::GoDirectIntValues> entry;
  if (*read) {
    // A packet without values adds no entry and keeps the last count.
    if (!(*read)->values.empty()) {
      last_count_ = static_cast<std::uint32_t>((*read)->values.back());
      entry = std::move(**read);
    }
  } else if (periods > 0) {
    entry = wire::GoDirectIntValues{
        sensor_number_, std::vector<std::int32_t>(static_cast<std::size_t>(periods),
                                                  static_cast<std::int32_t>(last_count_))};
  }

  const transport::SensorId id = device.transport().sensor_id();
  wire::GoDirectSampleSet set{id.serial_number, id.product_name, std::nullopt, std::nullopt};
  if (entry) set.int_values = std::vector<wire::GoDirectIntValues>{std::move(*entry)};
  return set;
}

}  // namespace tavo::sensors::godirect::driver::drop_counter
