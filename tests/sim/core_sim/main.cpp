// tavo_core_sim: the sensor bridge over simulated USB devices, for tests and
// for trying clients without sensors (tests/sim/README.md).
#include <cstdio>
#include <thread>

#include "app/bridge_main.h"
#include "platform/close_signals.h"
#include "sensors/families.h"
#include "server/sensor_manager_loop.h"
#include "sim/core_sim/sim_environment.h"

int main() {
  // Before the bus thread starts, so that it inherits the mask: a close signal
  // that finds a thread not blocking it ends the process unhandled.
  tavo::platform::block_close_signals();
  auto& clock = tavo::util::steady_clock();
  const auto start = clock.now();
  auto setup = sim::core_sim::setup_from_environment(clock, start);
  if (!setup) {
    std::fprintf(stderr, "tavo_core_sim: %s\n", setup.error().c_str());
    return 2;
  }
  // What is plugged in at the start is there before the first scan.
  setup->bus->apply_due(start);
  std::thread([bus = setup->bus] { bus->run(); }).detach();

  tavo::backend::BackendOptions options;
  options.usb = setup->bus->layers();
  options.families = tavo::sensors::families();
  static tavo::app::BridgeServices services(
      tavo::server::sensor_manager_loop_factory(std::move(options)));
  tavo::app::run_bridge(services, setup->settings);
}
