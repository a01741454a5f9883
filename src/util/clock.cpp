/*
 * Hands steady sleeps to `precise_sleep` in nanoseconds and builds the shared clock on the first
 * call, once even across threads.
 */
#include "util/clock.h"

#include "util/precise_sleep.h"

namespace tavo::util {

void SteadyClock::sleep(Duration duration) {
  precise_sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
}

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace tavo::util
