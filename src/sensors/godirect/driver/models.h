// The GoDirect models: which model serves a device, chosen once from its
// order code, and the eleven models without code of their own, which differ
// only in their product name, the sensor-table fields their start-up sets and
// the period they ask for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "sensors/godirect/driver/godirect_model.h"

namespace tavo::sensors::godirect::driver {

// A model whose start-up is plain: the default sensors, then in every filled
// slot of the sensor table the fields given here, then `period_us` (clamped
// into the sensors' bounds by the device).
struct PlainModelSpec {
  std::string_view order_prefix;
  std::string_view model_name;
  std::uint32_t period_us = 0;
  std::optional<std::uint32_t> min_measurement_period;
  std::optional<std::uint32_t> typ_measurement_period;
};

const std::vector<PlainModelSpec>& plain_models();

class PlainModel final : public GoDirectModel {
 public:
  explicit PlainModel(const PlainModelSpec& spec) : spec_(spec) {}
  std::string_view model_name() const override { return spec_.model_name; }
  GdResult<void> start_up(GdDevice& device) override;

 private:
  PlainModelSpec spec_;
};

// The model of `order_code`: the one whose order-code prefix starts it (bytes,
// case-sensitive), else the generic model.
std::unique_ptr<GoDirectModel> choose_model(std::string_view order_code);

}  // namespace tavo::sensors::godirect::driver
