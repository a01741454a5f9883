#include "app/bridge_main.h"

#include <unistd.h>

#include <cstdio>

#include "app/startup.h"
#include "server/server_thread.h"
#include "util/log.h"

namespace tavo::server {

void run_bridge(BridgeServices& services, shared::TavoSettings settings) {
  const int code = app::tavo_main(services, settings);
  // Clients get the events still queued and a close frame before the end.
  stop_serving(kExitCloseLimit);
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Service threads are still running: end the process without running
  // destructors under their feet.
  _exit(code);
}

}  // namespace tavo::server
