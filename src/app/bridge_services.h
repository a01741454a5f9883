// The service threads of the running bridge: the command loop runs the command
// handler over the sensor back end, and the WebSocket server serves the event
// channel to every client.
#pragma once

#include "app/idle_services.h"
#include "server/command_loop.h"

namespace tavo::app {

class BridgeServices : public IdleServices {
 public:
  // The back end of every command loop; by default the USB sensor back end
  // over the program's sensor families (sensors/families.h).
  explicit BridgeServices(server::BackendLoopFactory backends = {});

  // Logs once that no Ky firmware image is carried, where none is; then
  // `run` (server/command_loop.h) with an event sender; logs Info "Exiting
  // command loop..." when supervision ended after a failed step.
  void command_loop(util::Receiver<protocol::Command> commands, shared::UiProxy ui,
                    shared::TavoSettings settings) override;
  // Runs the WebSocket server on the first free port of `ports` with the event
  // channel's receiver; returns when no port can be bound.
  void server(std::vector<std::uint16_t> ports, util::Sender<protocol::Command> commands,
              shared::UiProxy ui) override;

 private:
  server::BackendLoopFactory backends_;
  // Taken at construction: the server thread releases `events_` while the
  // command loop starts.
  transport::EventSender command_loop_events_;
};

}  // namespace tavo::app
