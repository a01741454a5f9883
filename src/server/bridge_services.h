// The service threads of the running bridge: the WebSocket server serves the
// event channel to every client. The command loop is the frame's idle loop
// (it answers TAVoExit) until the command handler takes its place.
#pragma once

#include "app/idle_services.h"

namespace tavo::server {

class BridgeServices final : public app::IdleServices {
 public:
  // Runs the WebSocket server on the first free port of `ports` with the event
  // channel's receiver; returns when no port can be bound.
  void server(std::vector<std::uint16_t> ports, util::Sender<protocol::Command> commands,
              app::UiProxy ui) override;
};

}  // namespace tavo::server
