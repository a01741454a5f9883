// The body of the server thread: the program's entry into the WebSocket server.
#pragma once

#include <cstdint>
#include <vector>

#include "app/ui_proxy.h"
#include "server/client_commands.h"
#include "server/event_pump.h"

namespace tavo::server {

// Binds the listener on the first free port of `ports` (host and allowed
// origins from the environment), then serves clients and runs the event pump on
// the process-wide state until the process ends. When no port can be bound it
// sends HandlerError (DNSLookup, PortsInUse or Other) through `ui` and returns,
// dropping `commands` and `events`, so later sends of events fail.
void start(const std::vector<std::uint16_t>& ports, CommandSender commands, EventReceiver events,
           app::UiProxy ui);

}  // namespace tavo::server
