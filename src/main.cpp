// tavo_core: the sensor bridge.
#include "app/bridge_main.h"

int main() {
  static tavo::server::BridgeServices services;
  tavo::server::run_bridge(services);
}
