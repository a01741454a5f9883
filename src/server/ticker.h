// The TICKER thread's body: one tick a second on the tick channel.
//
// Each tick carries the instant before its sleep, so the command handler sees
// an elapsed time of just over 1000 ms. An iteration that overran 1 s by d
// (below 1 s) makes the next sleep 1 s - d; no drift is carried further.
// Returns, logging why, once the tick channel's receiver is gone; quietly when
// `closing` (if given) is set then: the command loop closed it to end.
#pragma once

#include <atomic>

#include "server/command_handler.h"
#include "util/clock.h"

namespace tavo::server {

// The next sleep after an iteration that took `took`.
util::Clock::Duration next_tick_sleep(util::Clock::Duration took);

void ticker(TickSender ticks, util::Clock& clock, const std::atomic<bool>* closing = nullptr);

}  // namespace tavo::server
