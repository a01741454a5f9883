// What a client thread does with the messages its client sends, and how it
// leaves; kept apart from the WebSocket code so it is tested without sockets.
// Called on the client's own thread.
//
// One client cannot flood the log (and through it every client's Log events):
// its refused messages, and its accepted commands of one type, are written at
// most kClientLogBurst times per kClientLogWindow; the rest of such a window is
// summarised by one line, "<last entry> ... repeated <n> times (addr: <peer>)"
// or "<last entry> ... and <n> similar entries (addr: <peer>)", written with the
// client's next entry of that kind after the window or when the client leaves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/command.h"
#include "server/server_settings.h"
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

// One text message, or a binary one (`binary`) whose payload must be UTF-8, from
// the client `client` at `peer_addr`: parses one command and puts it, marked
// with `client`, on the command channel. A message that is not a command is
// logged and dropped (the client gets no answer). EndLoop when the command
// channel is closed.
Delivery deliver_message(std::string_view payload, bool binary, protocol::ClientId client,
                         const std::string& peer_addr, const CommandSender& commands,
                         ServerStats& stats, util::Clock& clock);

// The end steps of a client loop: writes what the client's log limit held back,
// logs the disconnect, removes the client by its id, and when no client is left
// asks the command handler to stop sampling.
void finish_client(ClientList& clients, std::uint64_t id, const std::string& peer_addr,
                   const CommandSender& commands);

// Forgets every client's log limit (tests).
void reset_client_log_limits();

}  // namespace tavo::server
