/*
 * Runs the WebSocket server on the calling thread and lets another thread end it. `start` sizes
 * the limits from the descriptor limit, binds, publishes the server pointer in Running and blocks
 * in serve; `stop_serving` uses that pointer to request the stop and waits for it to be cleared.
 */
#include "server/server_thread.h"

#include <condition_variable>
#include <mutex>

#include "server/descriptor_budget.h"
#include "server/websocket_server.h"
#include "util/log.h"

namespace tavo::server {
namespace {

// The server that `start` runs, for `stop_serving`.
struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  WebSocketServer* server = nullptr;
};

Running& running() {
  static Running r;
  return r;
}

}  // namespace

void start(const std::vector<std::uint16_t>& ports, CommandSender commands, EventReceiver events,
           shared::UiProxy ui) {
  ServerSettings settings = ServerSettings::from_environment();
  settings.ports = ports;
  const std::uint64_t descriptor_limit = raise_descriptor_limit();
  settings.max_waiting_connections = waiting_cap(descriptor_limit);
  settings.max_sessions = session_cap(descriptor_limit, settings);
  TAVO_INFO("Serving at most {} clients (limit of open files: {})", settings.max_sessions,
            descriptor_limit);
  // Copied out now because `settings` is moved into bind, and the event pump needs the value
  // later.
  const std::size_t max_queued = settings.max_queued_bytes;
  auto server = WebSocketServer::bind(std::move(settings), server_state(), tls::process_sources(),
                                      util::steady_clock());
  if (!server) {
    (void)ui.send(shared::HandlerEvent::error(server.error()));
    return;
  }
  auto& r = running();
  {
    std::lock_guard lock(r.mutex);
    r.server = server->get();
  }
  try {
    (*server)->serve(std::move(commands), [&events, max_queued](const std::atomic<bool>& stopping) {
      event_pump(events, server_state(), util::steady_clock(), max_queued, &stopping);
    });
  } catch (const std::exception& e) {
    TAVO_ERROR("WebSocket server failed: {}", e.what());
  }
  {
    // Cleared under the mutex before the local `server` is destroyed, so `stop_serving` cannot
    // call into a dead object.
    std::lock_guard lock(r.mutex);
    r.server = nullptr;
  }
  r.ended.notify_all();
}

void stop_serving(std::chrono::milliseconds limit) {
  auto& r = running();
  std::unique_lock lock(r.mutex);
  if (!r.server) return;
  r.server->stop();
  // The wait releases the mutex, which `start` needs to clear the pointer.
  r.ended.wait_for(lock, limit, [&] { return r.server == nullptr; });
}

}  // namespace tavo::server
