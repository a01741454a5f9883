// tavo_core: the sensor bridge.
#include <unistd.h>

#include <cstdio>

#include "app/startup.h"
#include "server/bridge_services.h"
#include "server/server_thread.h"
#include "util/log.h"

int main() {
  static tavo::server::BridgeServices services;
  const int code = tavo::app::tavo_main(services);
  // Clients get the events still queued and a close frame before the end.
  tavo::server::stop_serving(tavo::server::kExitCloseLimit);
  tavo::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Service threads are still running: end the process without running
  // destructors under their feet.
  _exit(code);
}
