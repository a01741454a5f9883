/*
 * Turns an order code into the model object that drives the device, and holds the table of models
 * that differ in data alone. The two prefixes with code of their own are tried first, then the
 * table, then the generic model as fallback. A table model applies its own row when it starts up.
 */
#include "sensors/godirect/driver/models.h"

#include "sensors/godirect/driver/drop_counter.h"
#include "sensors/godirect/driver/ekg.h"
#include "sensors/godirect/driver/generic.h"

namespace tavo::sensors::godirect::driver {

const std::vector<PlainModelSpec>& plain_models() {
  // The first matching row wins, so a prefix that begins another would have to stand after the
  // longer one. An empty optional keeps the value the device gave.
  static const std::vector<PlainModelSpec> models = {
      {"GDX-RB", "Go Direct Respiration Belt", 50000, {}, {}},
      {"GDX-ST", "Go Direct Surface Temperature Sensor", 1000, {}, {}},
      {"GDX-TMP", "Go Direct Temperate Probe", 1000, {}, {}},
      {"GDX-VOLT", "Go Direct Voltage", 20000, 1000, 20000},
      {"GDX-CON", "Go Direct Conductivity Probe", 50000, {}, 50000},
      {"GDX-FOR", "Go Direct Force and Acceleration", 5000, 5000, {}},
      {"GDX-CO2", "Go Direct CO2 Gas Sensor", 1000000, {}, {}},
      {"GDX-GP", "Go Direct Gas Pressure Sensor", 20000, {}, {}},
      {"GDX-ODO", "Go Direct Optical Dissolved Oxygen Probe", 100000, {}, {}},
      {"GDX-MLT", "Go Direct Melt Station", 100000, {}, {}},
      {"GDX-O2", "Go Direct O2 Gas Sensor", 100000, {}, {}},
  };
  return models;
}

GdResult<void> PlainModel::start_up(GdDevice& device) {
  if (auto enabled = device.enable_default_mask(); !enabled) return enabled;
  // These fields go in before the period request, because the device clamps that period into the
  // sensors' bounds.
  for (auto& slot : device.sensor_table()) {
    if (!slot) continue;
    if (spec_.min_measurement_period) slot->min_measurement_period = *spec_.min_measurement_period;
    if (spec_.typ_measurement_period) slot->typ_measurement_period = *spec_.typ_measurement_period;
  }
  return device.set_measurement_period(spec_.period_us);
}

std::unique_ptr<GoDirectModel> choose_model(std::string_view order_code) {
  if (order_code.starts_with(ekg::kOrderPrefix)) return std::make_unique<ekg::EkgModel>();
  if (order_code.starts_with(drop_counter::kOrderPrefix))
    return std::make_unique<drop_counter::DropCounterModel>();
  for (const auto& spec : plain_models())
    if (order_code.starts_with(spec.order_prefix)) return std::make_unique<PlainModel>(spec);
  return std::make_unique<generic::GenericModel>();
}

}  // namespace tavo::sensors::godirect::driver
