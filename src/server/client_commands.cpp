#include "server/client_commands.h"

#include <new>

#include "util/log.h"
#include "util/utf8.h"

namespace tavo::server {

std::string log_parse_error(std::string_view error) {
  TAVO_ERROR("Unable to parse command {}", log::clip_client_text(error));
  return std::string(error);
}

Delivery deliver_message(std::string_view payload, bool binary, const CommandSender& commands,
                         ServerStats& stats, util::Clock& clock) {
  if (binary && !util::utf8::is_valid(payload)) {
    log_parse_error("the binary message is not valid UTF-8");
    return Delivery::Continue;
  }
  std::expected<protocol::Command, protocol::CommandReadError> command;
  try {
    command = protocol::Command::deserialize(payload);
  } catch (const std::bad_alloc&) {
    // A hostile frame can ask for more memory than the machine gives: refuse
    // it like any unreadable command instead of ending the client thread.
    log_parse_error("the command needs more memory than is available");
    return Delivery::Continue;
  }
  if (!command) {
    log_parse_error(command.error().message);
    return Delivery::Continue;
  }
  if (!command->is<protocol::Command::AnalogOutSamples>())
    TAVO_INFO("Received command from client: {}",
              log::clip_client_text(fmt::format("{}", *command)));
  if (command->is<protocol::Command::StartSampling>()) stats.add_sample_bytes(0, clock.now());
  if (auto sent = commands.send(std::move(*command)); !sent) {
    TAVO_ERROR("Unable to send command sending on a closed channel");
    return Delivery::EndLoop;
  }
  return Delivery::Continue;
}

void finish_client(ClientList& clients, std::uint64_t id, const std::string& peer_addr,
                   const CommandSender& commands) {
  TAVO_INFO("Received DISCONNECT for addr: {}", peer_addr);
  clients.remove(id);
  const std::size_t count = clients.count();
  if (count > 0) {
    TAVO_INFO("Active connections still exist: (#conn = {})", count);
    return;
  }
  TAVO_INFO("No active clients/websockets");
  (void)commands.send(protocol::Command{protocol::Command::StopSampling{}});
}

}  // namespace tavo::server
