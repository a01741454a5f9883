/*
 * Hides sensors for a fixed span by storing a deadline with each; expired entries stay until
 * `expire` removes them.
 */
#include "backend/put_off_sensors.h"

#include <algorithm>

namespace tavo::backend {

void PutOffSensors::put_off(const transport::SensorId& sensor_id) {
  waiting_.push_back(WaitingSensor{sensor_id, clock_.now() + span_});
}

bool PutOffSensors::hides(std::string_view instance_id, device_sync::Instant at) const {
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const WaitingSensor& entry) {
    // With a deadline of 10, a sensor is hidden at 9 but not at 10, when `expire` erases it.
    return entry.deadline > at && entry.sensor_id.instance_id == instance_id;
  });
}

void PutOffSensors::expire(device_sync::Instant at) {
  std::erase_if(waiting_, [&](const WaitingSensor& entry) { return entry.deadline <= at; });
}

}  // namespace tavo::backend
