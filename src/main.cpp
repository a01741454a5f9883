// tavo_core: the sensor bridge.
#include "app/bridge_main.h"

int main() {
  static tavo::app::BridgeServices services;
  tavo::app::run_bridge(services);
}
