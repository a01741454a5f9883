#include "app/bridge_main.h"

#include <unistd.h>

#include <cstdio>

#include "app/startup.h"
#include "server/server_thread.h"
#include "util/log.h"

namespace tavo::app {

void run_bridge(BridgeServices& services, shared::TavoSettings settings) {
  const int code = tavo_main(services, settings);
  // Clients get the events still queued and a close frame before the end.
  server::stop_serving(server::kExitCloseLimit);
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Service threads are still running: end the process without running
  // destructors under their feet.
  _exit(code);
}

}  // namespace tavo::app
