// The log lines of failed handshakes, kept from flooding the log: a peer that
// opens connections and lets them fail can make one per connection. Per kind
// of failure, the first kClientLogBurst lines of a kClientLogWindow are
// written, later ones counted and summarised in one line.
// Thread-safe: the server thread and the sessions' threads share one.
#pragma once

#include <mutex>
#include <string_view>

#include "util/clock.h"
#include "util/log_limiter.h"

namespace tavo::server {

// Warn with the summary line of entries a limiter held back.
void warn_held(const log::RepeatLimiter::Held& held);

enum class HandshakeFailure {
  TimedOut,  // no handshake within the time-out, or stalled inside it
  Silent,    // made room for others before it sent a whole ClientHello
  Refused,   // a request the server does not serve (origin)
  Failed,    // the TLS or WebSocket handshake failed
};

class HandshakeFailureLog {
 public:
  explicit HandshakeFailureLog(util::Clock& clock);

  // Warn "From incoming connection: <peer>, handshake error: <reason>", or
  // counts it when its kind has had its lines for this window.
  void warn(HandshakeFailure kind, std::string_view peer, std::string_view reason);

  // Writes the summaries of what is counted and not yet summarised.
  void drain();

 private:
  util::Clock& clock_;
  std::mutex mutex_;
  log::RepeatLimiter limiter_;
};

}  // namespace tavo::server
