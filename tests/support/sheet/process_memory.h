// The resident size of this process, as the kernel reports it, for benchmarks that measure the
// memory a case holds, and the forked child that runs each such case, so that its memory is its
// own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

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

// Runs `run` in a forked child and hands back what it measured (trivially copyable: it comes
// back through a pipe); a default T when the child fails.
template <class T, class F>
T RunForked(F&& run) {
  static_assert(std::is_trivially_copyable_v<T>);
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const T result = run();
    [[maybe_unused]] const ssize_t written = write(fds[1], &result, sizeof result);
    _exit(0);
  }
  close(fds[1]);
  T result{};
  if (child < 0 || read(fds[0], &result, sizeof result) != sizeof result) result = {};
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return result;
}

}  // namespace sheet::testing
