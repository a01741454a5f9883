// A simulated device that answers garbage for a while: a wrapper around the
// device model of a Ky sensor or a GoDirect device that, within its time
// spans, replaces every byte the device sends to the host with a byte of a
// pseudo-random stream (seeded by the serial number, so a run repeats). The
// lengths stay as the device gave them; what the host sends still reaches the
// device, which goes on as if its answers had arrived. USB descriptors are
// left alone: the device stays on the bus as itself.
//
// Threads: like the models they wrap, called from one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sim/core_sim/scenario.h"
#include "sim/device_model.h"
#include "util/clock.h"

namespace sim::core_sim {

// The garbage stream and the spans it is used in.
class Garbler {
 public:
  Garbler(std::string_view seed, std::vector<GarbageSpan> spans,
          tavo::util::Clock::TimePoint start);
  bool active(tavo::util::Clock::TimePoint now) const;
  // Overwrites `bytes` with the next garbage bytes.
  void garble(std::span<std::uint8_t> bytes);

 private:
  std::uint64_t state_;
  std::vector<GarbageSpan> spans_;
  tavo::util::Clock::TimePoint start_;
};

class GarbledBulkModel final : public BulkDeviceModel {
 public:
  GarbledBulkModel(std::shared_ptr<BulkDeviceModel> device, Garbler garbler)
      : device_(std::move(device)), garbler_(std::move(garbler)) {}

  void on_bulk_out(std::span<const std::uint8_t> bytes, tavo::util::Clock::TimePoint now) override;
  std::vector<std::uint8_t> read_bulk_in(std::size_t max,
                                         tavo::util::Clock::TimePoint now) override;
  std::optional<tavo::util::Clock::TimePoint> next_bulk_at(
      tavo::util::Clock::TimePoint now) const override;
  std::array<std::uint8_t, 18> device_descriptor() const override;
  std::optional<std::u16string> string_descriptor(std::uint8_t index) const override;

 private:
  std::shared_ptr<BulkDeviceModel> device_;
  Garbler garbler_;
};

class GarbledHidModel final : public HidDeviceModel {
 public:
  GarbledHidModel(std::shared_ptr<HidDeviceModel> device, Garbler garbler)
      : device_(std::move(device)), garbler_(std::move(garbler)) {}

  void on_output_report(std::span<const std::uint8_t> report,
                        tavo::util::Clock::TimePoint now) override;
  std::optional<std::array<std::uint8_t, 64>> next_input_report(
      tavo::util::Clock::TimePoint now) override;
  std::optional<tavo::util::Clock::TimePoint> next_report_at(
      tavo::util::Clock::TimePoint now) const override;

 private:
  std::shared_ptr<HidDeviceModel> device_;
  Garbler garbler_;
};

}  // namespace sim::core_sim
