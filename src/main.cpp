// tavo_core: the sensor bridge.
#include <cstdio>

int main() {
  std::puts("tavo_core: starting");
  return 0;
}
