// The bridge's start-up, in order: logging (files, console copies, Log events),
// the single-instance lock, the UI loop, the command channel, the data-service
// check, the settings, the command-loop and server threads, and then the tray
// and UI loop on the calling (main) thread until the program ends.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/services.h"
#include "shared/tavo_settings.h"

namespace tavo::app {

inline const std::vector<std::uint16_t> kListenPorts = {65495, 60243};

// Runs the whole program and returns its exit code: 0 after the tray or a
// client asked to exit, 1 when it could not start (second instance, no logger,
// no lock). The caller ends the process with it at once (threads still run).
// Reads TAVO_LISTEN_HOST (tooltip text) and TAVO_DATA_SERVICE_HOST. `settings`
// are stored for the whole process; only a simulated bridge passes others than
// the built-in ones.
int tavo_main(Services& services, shared::TavoSettings settings = shared::builtin_settings());

}  // namespace tavo::app
