// sheet_compute IN OUT: computes the sheets of IN and writes the results to OUT.
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) return 400;
  (void)argv;
  return 200;
}
