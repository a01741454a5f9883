// What a client thread does with the messages its client sends, and how it
// leaves; kept apart from the WebSocket code so it is tested without sockets.
// Called on the client's own thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/command.h"
#include "server/server_state.h"
#include "util/channel.h"
#include "util/clock.h"

namespace tavo::server {

using CommandSender = util::Sender<protocol::Command>;

// Logs Error "Unable to parse command <e>" and gives back the text. The reader's
// errors quote the client's text, so <e> is cut like any client text
// (log::clip_client_text); so is the command in "Received command from client: <command>".
std::string log_parse_error(std::string_view error);

enum class Delivery { Continue, EndLoop };

// One text message, or a binary one (`binary`) whose payload must be UTF-8:
// parses one command and puts it on the command channel. A message that is not
// a command is logged and dropped (the client gets no answer). EndLoop when the
// command channel is closed.
Delivery deliver_message(std::string_view payload, bool binary, const CommandSender& commands,
                         ServerStats& stats, util::Clock& clock);

// The end steps of a client loop: logs the disconnect, removes the client by
// its id, and when no client is left asks the command handler to stop sampling.
void finish_client(ClientList& clients, std::uint64_t id, const std::string& peer_addr,
                   const CommandSender& commands);

}  // namespace tavo::server
