#include "server/bridge_services.h"

#include "server/server_thread.h"

namespace tavo::server {

void BridgeServices::server(std::vector<std::uint16_t> ports,
                            util::Sender<protocol::Command> commands, app::UiProxy ui) {
  auto events = std::move(event_receiver_);
  events_ = {};  // the log writer and the command loop hold the remaining senders
  start(ports, std::move(commands), std::move(events), std::move(ui));
}

}  // namespace tavo::server
