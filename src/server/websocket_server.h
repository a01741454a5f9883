// The local secure WebSocket server: a TCP listener on the listener host, one
// thread per connection that runs the bounded TLS 1.3 and WebSocket handshakes
// and then serves the client (ClientSession), and the event pump thread.
// Accepted connections wait on the server thread until the peer has sent its
// whole ClientHello and one of the handshake slots is free; none is reset for
// want of a slot, and the handshake's time-out starts with its slot. A slot
// bounds the handshakes that compute their first flight at once: it is given
// back as soon as the handshake waits for its peer, so peers that stall after
// their ClientHello hold no slot a ready client needs. Peers that stall
// before it are closed at the time-out, and the oldest of them as soon as
// too many wait, however young (peers that renew their connections at once
// cannot fill the listen queue). Peers that stall inside their handshake are
// closed at the stall time-out. Each session holds one of `max_sessions`
// client places from its handshake on; when all are held, a ready connection
// waits for the place of a handshake whose peer has stalled (client_places.h),
// and a connection is closed at once when every place is a served client's.
// These refusals and failed handshakes write a few log lines per window for a
// flood of them.
//
// Threads: `serve` runs on the caller's thread (the server thread) and owns
// every thread it starts; `stop` may be called from any thread and makes
// `serve` return once every client thread and the pump have ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "server/client_commands.h"
#include "server/server_settings.h"
#include "server/server_state.h"
#include "server/tls_identity.h"
#include "shared/handler_event.h"
#include "util/clock.h"

namespace tavo::server {

// The body of the event pump thread; it must return soon after `stopping` is set.
using PumpBody = std::function<void(const std::atomic<bool>& stopping)>;

// Failed binds of the port list, as the tray shows them: DNSLookup when the
// host name did not resolve, PortsInUse when every port was taken, else Other.
enum class BindErrorKind { HostNotFound, AddressInUse, OtherOs, NoCode };
shared::HandlerErrorKind tray_error_kind(const std::vector<BindErrorKind>& errors);

class WebSocketServer {
 public:
  // Binds the first of `settings.ports` that can be bound on
  // `settings.listen_host` (listen backlog 128), logging each failure; when none
  // can, logs Error "Unable to start TCP listener" and gives the tray's kind.
  // Only loopback addresses of the host name are bound.
  static std::expected<std::unique_ptr<WebSocketServer>, shared::HandlerErrorKind> bind(
      ServerSettings settings, ServerState& state, tls::CertificateSources& tls,
      util::Clock& clock);

  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // The bound port (useful when 0 asked for an ephemeral one).
  std::uint16_t port() const;

  // Bytes that the clients' unfinished messages hold at the moment.
  std::size_t unfinished_message_bytes() const;

  // Starts the pump, then accepts connections until `stop`. Each client gets a
  // clone of `commands`. Returns after every thread it started has ended.
  void serve(CommandSender commands, PumpBody pump);

  void stop();

 private:
  struct Impl;
  explicit WebSocketServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo::server
