// Fuzz target: GoDirect measurement packet assembly and the sample reads of
// a set-up device.
//
// Input: one byte that picks the simulator's device profile (and so the model), one byte
// of sensor choice (bit 7: the default sensors, else the low bits as the mask
// asked for), then the device's later reads, each as one length byte and that
// many bytes (length 0: an empty read). The device is set up against the
// simulator first; afterwards every read comes from the input, then silence.
// The clock is virtual.
//
// Invariants: nothing crashes or hangs; every float value handed on is a
// number within its sensor's range (bounds that are numbers); each sensor
// appears once per sample set; a values text holds one entry per value.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_driver.h"
#include "fuzz_log.h"
#include "sensors/godirect/driver/gd_device.h"
#include "sensors/godirect/driver/models.h"
#include "sensors/godirect/protocol/sample_text.h"
#include "sim/godirect_profiles.h"
#include "sim/godirect_testbed.h"
#include "util/log.h"

namespace {

using namespace tavo::sensors::godirect::driver;
using namespace tavo::sensors::godirect::wire;

std::size_t entries(const std::string& text) {
  return text.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
}

void check_set(const GdDevice& device, const GoDirectSampleSet& set) {
  std::uint32_t seen = 0;
  if (set.float_values) {
    for (const auto& entry : *set.float_values) {
      FUZZ_CHECK(entry.sensor_number < 32);
      FUZZ_CHECK(!(seen & 1u << entry.sensor_number), "sensor %d twice", entry.sensor_number);
      seen |= 1u << entry.sensor_number;
      const auto& slot = device.sensor_table()[entry.sensor_number];
      FUZZ_CHECK(slot.has_value(), "values of sensor %d without a slot", entry.sensor_number);
      const float lower = narrow_bound(slot->min_measurement);
      const float upper = narrow_bound(slot->max_measurement);
      for (float v : entry.values) {
        FUZZ_CHECK(!std::isnan(v) || std::isnan(lower), "NaN handed on");
        if (!std::isnan(lower) && !std::isnan(v)) FUZZ_CHECK(v >= lower, "%g below %g", v, lower);
        if (!std::isnan(upper) && !std::isnan(v)) FUZZ_CHECK(v <= upper, "%g above %g", v, upper);
      }
      FUZZ_CHECK(entries(values_text(entry, value_decimals(slot))) == entry.values.size());
    }
  }
  if (set.int_values) {
    for (const auto& entry : *set.int_values)
      FUZZ_CHECK(entries(values_text(entry)) == entry.values.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_bridge::install_log_sink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& profiles = sim::godirect_profiles();
  const sim::GoDirectProfile& profile = profiles[data[0] % profiles.size()];
  const std::string_view order_code = profile.order_code;
  sim::GoDirectTestbed bed(profile);
  auto [transport, control] = bed.packet_fake();
  auto made = GdDevice::init(std::move(transport), bed.clock, bed.labels);
  FUZZ_CHECK(made.has_value(), "the simulated %s does not set up", std::string(order_code).c_str());
  GdDevice device = std::move(*made);
  auto model = choose_model(order_code);
  if (!model->start_up(device)) return 0;
  if (!(data[1] & 0x80)) (void)device.enable_sensors(data[1] & 0x7F);
  (void)device.start_measurements();

  control->set_responder({});
  std::size_t reads = 0;
  for (std::size_t at = 2; at < size; ++reads) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    control->push_read({data + at + 1, data + at + 1 + length});
    at += 1 + length;
  }
  // Each pass takes at least one read; a few more passes meet the silence after.
  // Before the first sample event the reference is the start of sampling.
  const auto started = bed.clock.now();
  for (std::size_t pass = 0; pass < reads + 3; ++pass) {
    const auto set = model->read_samples(device, pass % 2 ? bed.clock.now() : started);
    if (set) check_set(device, *set);
    bed.clock.advance(std::chrono::milliseconds(50));
  }
  return 0;
}
