/*
 * Runs the sensor back end within a scope that owns its device threads, and supplies the factory
 * that builds it from a set of channel ends.
 */
#include "server/sensor_manager_loop.h"

#include "util/log.h"

namespace tavo::server {

Result SensorManagerLoop::run(shared::UiProxy ui) {
  backend::DeviceThreadScope scope;
  auto ran = sensors_->run(ui, scope);
  // Joining first makes the fault check cover threads that were still running when the loop
  // returned.
  scope.join_all();
  if (scope.faulted()) TAVO_ERROR("A device thread of the back end ended with a fault");
  return ran;
}

BackendLoopFactory sensor_manager_loop_factory(backend::BackendOptions options) {
  return
      [options = std::move(options)](
          BackendEnds ends) -> std::expected<std::unique_ptr<BackendLoop>, protocol::BridgeError> {
        // The ends are moved in, while the captured options stay intact for the factory's next
        // call.
        auto built =
            backend::Backend::create(std::move(ends.events), std::move(ends.disconnects),
                                     std::move(ends.commands), std::move(ends.responses), options);
        if (!built) return std::unexpected(built.error());
        return std::make_unique<SensorManagerLoop>(std::move(*built));
      };
}

}  // namespace tavo::server
