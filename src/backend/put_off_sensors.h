// The sensors whose connection the back end has put off (found on a second
// transport, or not ready in time): the scans hide each of them until its
// deadline, a fixed span after it was put off. BACKEND thread only; the clock
// must outlive the list.
#pragma once

#include <string_view>
#include <vector>

#include "device_sync/frame_reading.h"
#include "transport/sensor_id.h"
#include "util/clock.h"

namespace tavo::backend {

// A sensor whose connection is put off: the scans hide it until `deadline`.
struct WaitingSensor {
  transport::SensorId sensor_id;
  device_sync::Instant deadline{};
};

class PutOffSensors {
 public:
  PutOffSensors(tavo::util::Clock& clock, tavo::util::Clock::Duration span)
      : clock_(clock), span_(span) {}

  // Hides the sensor from now until the span has passed.
  void put_off(const transport::SensorId& sensor_id);
  // Whether the sensor is hidden at `at`.
  bool hides(std::string_view instance_id, device_sync::Instant at) const;
  // Drops the entries whose deadline has come by `at`.
  void expire(device_sync::Instant at);
  const std::vector<WaitingSensor>& entries() const { return waiting_; }

 private:
  tavo::util::Clock& clock_;
  tavo::util::Clock::Duration span_;
  std::vector<WaitingSensor> waiting_;
};

}  // namespace tavo::backend
