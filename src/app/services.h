// The seam between the application frame and the bridge's two service threads.
//
// The frame (app/startup.h) starts `command_loop` and then `server`, each on a
// thread of its own, and never joins them: the process ends from the UI loop.
// An implementation owns the event channel: it makes the channel when it is
// constructed (before logging starts), hands the log writer a sender through
// `log_event_publisher`, gives the command loop further senders and the server
// the receiver. Later work provides the real implementation (command handler,
// WebSocket server); IdleServices (app/idle_services.h) stands in until then.
#pragma once

#include <cstdint>
#include <vector>

#include "app/logger.h"
#include "protocol/command.h"
#include "shared/tavo_settings.h"
#include "shared/ui_proxy.h"
#include "util/channel.h"

namespace tavo::app {

class Services {
 public:
  virtual ~Services() = default;

  // Puts one Log event on the event channel; false once the channel is closed.
  // Called from any thread, by the log writer, which serialises the calls.
  virtual logger::LogEventPublisher log_event_publisher() = 0;

  // The command-loop thread's body: `command_handler::run` with the command
  // receiver, an event sender, the proxy and the settings. When it returns
  // success it logs Info "Exiting command loop...".
  virtual void command_loop(util::Receiver<protocol::Command> commands, shared::UiProxy ui,
                            shared::TavoSettings settings) = 0;

  // The server thread's body: `websocket_server::start` with the ports, a
  // command sender, the event receiver and the proxy.
  virtual void server(std::vector<std::uint16_t> ports, util::Sender<protocol::Command> commands,
                      shared::UiProxy ui) = 0;
};

}  // namespace tavo::app
