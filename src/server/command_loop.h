// The command-loop thread: builds the back end and the command handler, sends
// the start-up messages, and supervises the TICKER and BACKEND threads while it
// steps the handler.
//
// A finished TICKER is started again at once with a new tick channel; a
// finished BACKEND is rebuilt with new channels after 1.5 s. Supervision ends
// when a step fails (run then returns success) or when the back end cannot be
// rebuilt (failure). A step that fails because the back end closed its channels
// is not final: supervision waits for that BACKEND thread and rebuilds it.
// A handler that is closing (the exit sequence ran, or the UI loop is gone)
// ends supervision too: the back end and the ticker are then closed and
// joined, and `run` returns success without logging an error on the way.
// Everything runs on the calling thread except the two supervised threads,
// which are joined before `run` returns.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "backend/active_sensor.h"
#include "protocol/bridge_error.h"
#include "protocol/command.h"
#include "server/command_handler.h"
#include "shared/tavo_settings.h"
#include "shared/ui_proxy.h"
#include "util/clock.h"

namespace tavo::server {

// The channel ends a back end is built with.
struct BackendEnds {
  transport::EventSender events;
  backend::DisconnectSender disconnects;
  backend::BackendCommandReceiver commands;
  backend::BackendResponseSender responses;
};

// A back end as its BACKEND thread runs it (the command loop's seam; the
// bridge's is server/sensor_manager_loop.h); owned by that thread while it runs.
class BackendLoop {
 public:
  virtual ~BackendLoop() = default;
  virtual Result set_scanning(bool enable) = 0;
  // The main loop; returns once the back-end command channel is closed or the
  // loop fails, after the back end's device threads have ended.
  virtual Result run(shared::UiProxy ui) = 0;
};

using BackendLoopFactory =
    std::function<std::expected<std::unique_ptr<BackendLoop>, protocol::BridgeError>(BackendEnds)>;

struct CommandLoopParts {
  // Builds the back end of every BACKEND thread.
  BackendLoopFactory build_backend;
  util::Clock* clock = nullptr;            // the steady clock when null
  std::function<void(TickSender)> ticker;  // server::ticker on `clock` when empty
  HandlerEnvironment handler = HandlerEnvironment::production();
};

enum class SupervisionEnd { BackendNotRebuilt, StepFailed, Closing };

// The body of the command-loop thread. Success when supervision ended after a
// failed step or with the handler closing; failure when the back end cannot be
// built at start or rebuilt, or the UI loop cannot be woken at start.
Result run(util::Receiver<protocol::Command> commands, transport::EventSender events,
           shared::UiProxy ui_proxy, const shared::TavoSettings& settings, CommandLoopParts parts);

}  // namespace tavo::server
