// The body of the bridge's entry point, shared by `tavo_core` and the
// simulated `tavo_core_sim`: runs the program over `services` and ends the
// process with its exit code once the clients had their last events.
#pragma once

#include "app/bridge_services.h"
#include "shared/tavo_settings.h"

namespace tavo::app {

// Called once, from `main`; `services` must live until the process ends.
[[noreturn]] void run_bridge(BridgeServices& services,
                             shared::TavoSettings settings = shared::builtin_settings());

}  // namespace tavo::app
