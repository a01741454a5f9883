// A back end with no transports: the stand-in until the sensor back end is
// wired in. It follows the back end's command rules for a machine with no
// sensors: device lists are empty, forwarded commands reach nobody, the driver
// check answers on the response channel. Owned by its BACKEND thread.
#pragma once

#include <memory>

#include "server/command_loop.h"
#include "util/clock.h"

namespace tavo::server {

class SensorlessBackend final : public SensorBackend {
 public:
  SensorlessBackend(BackendEnds ends, util::Clock& clock) : ends_(std::move(ends)), clock_(clock) {}
  Result set_scanning(bool enable) override;
  // Ends with BackendFailed("receiving on a closed channel") once the command
  // channel is closed; with success when a device list cannot be sent.
  Result run(app::UiProxy ui) override;

 private:
  BackendEnds ends_;
  util::Clock& clock_;
  bool clients_connected_ = false;
  bool scanning_ = false;
};

// Builds SensorlessBackend on `clock` (which must outlive every back end).
BackendFactory sensorless_backend_factory(util::Clock& clock);

}  // namespace tavo::server
