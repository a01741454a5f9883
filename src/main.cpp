// tavo_core: the sensor bridge.
#include <unistd.h>

#include <cstdio>

#include "app/startup.h"
#include "server/bridge_services.h"

int main() {
  static tavo::server::BridgeServices services;
  const int code = tavo::app::tavo_main(services);
  std::fflush(stdout);
  std::fflush(stderr);
  // Service threads are still running: end the process without running
  // destructors under their feet.
  _exit(code);
}
