/*
 * Takes SIGINT and SIGTERM synchronously on one thread through sigwait, which needs them blocked
 * in every thread, so blocking must come before other threads start.
 */
#include "platform/close_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace tavo::platform {

namespace {

sigset_t close_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_close_signals() {
  const sigset_t set = close_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a closed pipe then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

void watch_close_signals(shared::UiProxy ui) {
  std::thread([ui] {
    const sigset_t set = close_signals();
    for (;;) {
      int received = 0;
      if (sigwait(&set, &received) != 0) continue;
      ui.request_close();
    }
  }).detach();
}

}  // namespace tavo::platform
