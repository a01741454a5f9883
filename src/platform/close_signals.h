// SIGINT and SIGTERM as the UI loop's close request.
#pragma once

#include "shared/ui_proxy.h"

namespace tavo::platform {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts afterwards, and ignores SIGPIPE. Call first thing in main.
void block_close_signals();

// Starts a detached thread that waits for SIGINT or SIGTERM and asks the UI
// loop to close through `ui`, once per signal. Lives until the process ends.
void watch_close_signals(shared::UiProxy ui);

}  // namespace tavo::platform
