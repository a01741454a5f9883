#include "server/server_thread.h"

#include "server/websocket_server.h"
#include "util/log.h"

namespace tavo::server {

void start(const std::vector<std::uint16_t>& ports, CommandSender commands, EventReceiver events,
           app::UiProxy ui) {
  ServerSettings settings = ServerSettings::from_environment();
  settings.ports = ports;
  const std::size_t max_queued = settings.max_queued_bytes;
  auto server = WebSocketServer::bind(std::move(settings), server_state(), tls::process_sources(),
                                      util::steady_clock());
  if (!server) {
    (void)ui.send(app::HandlerEvent::error(server.error()));
    return;
  }
  try {
    (*server)->serve(std::move(commands), [&events, max_queued](const std::atomic<bool>& stopping) {
      event_pump(events, server_state(), util::steady_clock(), max_queued, &stopping);
    });
  } catch (const std::exception& e) {
    TAVO_ERROR("WebSocket server failed: {}", e.what());
  }
}

}  // namespace tavo::server
