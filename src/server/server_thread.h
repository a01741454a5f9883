// The body of the server thread: the program's entry into the WebSocket server.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "server/client_commands.h"
#include "server/event_pump.h"
#include "shared/ui_proxy.h"

namespace tavo::server {

// Binds the listener on the first free port of `ports` (host and allowed
// origins from the environment), then serves clients and runs the event pump on
// the process-wide state until `stop_serving`. When no port can be bound it
// sends HandlerError (DNSLookup, PortsInUse or Other) through `ui` and returns,
// dropping `commands` and `events`, so later sends of events fail.
void start(const std::vector<std::uint16_t>& ports, CommandSender commands, EventReceiver events,
           shared::UiProxy ui);

// How long the program's exit waits for `stop_serving`: the events still
// queued, then every client's closing handshake (close time-out 250 ms).
inline constexpr std::chrono::milliseconds kExitCloseLimit{500};

// Any thread, when the program exits: the server started by `start` stops
// accepting, sends every client the events already queued and a close frame
// (going away), and ends. Returns once it has ended or `limit` has passed; at
// once when no server runs.
void stop_serving(std::chrono::milliseconds limit);

}  // namespace tavo::server
