// The sensor manager (backend/backend.h) behind the command loop's seam: each
// BACKEND thread builds one from its channel ends, switches scanning on and
// runs its loop inside a scope of its device threads until the loop ends.
#pragma once

#include <memory>

#include "backend/backend.h"
#include "server/command_loop.h"

namespace tavo::server {

class SensorManagerLoop final : public BackendLoop {
 public:
  explicit SensorManagerLoop(std::unique_ptr<backend::Backend> sensors)
      : sensors_(std::move(sensors)) {}

  Result set_scanning(bool enable) override { return sensors_->set_scanning(enable); }
  // Runs the back end's loop inside a scope of its device threads and returns
  // once every one of them has ended; a device thread that ended by an
  // exception is logged at Error.
  Result run(shared::UiProxy ui) override;

 private:
  std::unique_ptr<backend::Backend> sensors_;
};

// Builds a SensorManagerLoop with `options` for every BACKEND thread: the
// production layers, settings and steady clock where left empty, and the
// sensor families given (the program's, sensors/families.h).
BackendLoopFactory sensor_manager_loop_factory(backend::BackendOptions options);

}  // namespace tavo::server
