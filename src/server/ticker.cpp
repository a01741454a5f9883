/*
 * Sends the instant before each sleep until a send fails, timing every iteration with its sleep
 * included.
 */
#include "server/ticker.h"

#include <algorithm>

#include "util/log.h"

namespace tavo::server {

using namespace std::chrono_literals;

util::Clock::Duration next_tick_sleep(util::Clock::Duration took) {
  // An iteration of 1.3 s gives 0.7 s; one of 0.4 s is capped at 1 s.
  if (took < 2s) return std::min<util::Clock::Duration>(1s, 2s - took);
  return 1s;
}

void ticker(TickSender ticks, util::Clock& clock, const std::atomic<bool>* closing) {
  util::Clock::Duration next = 1s;
  for (;;) {
    const auto t = clock.now();
    clock.sleep(next);
    if (!ticks.send(t)) {
      if (closing && closing->load()) return;
      TAVO_ERROR("Device-polling failed: sending on a closed channel");
      TAVO_WARN("Device-polling thread has terminated");
      return;
    }
    next = next_tick_sleep(clock.now() - t);
  }
}

}  // namespace tavo::server
