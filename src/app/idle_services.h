// Stand-in service threads until the command handler and the WebSocket server
// exist. The command loop waits for commands and answers TAVoExit as the real
// handler will (log "Exiting command loop...", HandlerExit to the UI); the
// server holds the event channel's receiver and drops what arrives.
#pragma once

#include <memory>

#include "app/services.h"

namespace tavo::app {

class IdleServices : public Services {
 public:
  IdleServices();
  logger::LogEventPublisher log_event_publisher() override;
  void command_loop(util::Receiver<protocol::Command> commands, shared::UiProxy ui,
                    shared::TavoSettings settings) override;
  void server(std::vector<std::uint16_t> ports, util::Sender<protocol::Command> commands,
              shared::UiProxy ui) override;

 protected:
  util::Sender<protocol::ClientEvent> events_;
  util::Receiver<protocol::ClientEvent> event_receiver_;
};

}  // namespace tavo::app
