// The resident size of this process, as the kernel reports it, for benchmarks that measure the
// memory a case holds (each case in a forked child, so that its memory is its own).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sheet::testing {

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); 0 when it cannot be read.
inline long StatusKb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long value = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0) value = std::atol(line + n);
  }
  std::fclose(f);
  return value;
}

// Makes the peak resident size ("VmHWM:") start again from the current one.
inline void ResetPeakRss() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace sheet::testing
