/*
 * Formats each failed handshake as a line and asks a limiter, keyed by the kind of failure,
 * whether to write or count it. One mutex covers both the limiter and the writing, so a summary
 * and the line after it stay together among these entries.
 */
#include "server/handshake_failure_log.h"

#include <optional>
#include <string>

#include "server/server_settings.h"
#include "util/log.h"

namespace tavo::server {
namespace {

// The name is the limiter's key, so each kind needs its own: two kinds with one name would share a
// burst.
std::string_view kind_name(HandshakeFailure kind) {
  switch (kind) {
    case HandshakeFailure::TimedOut:
      return "timed out";
    case HandshakeFailure::Silent:
      return "silent";
    case HandshakeFailure::Refused:
      return "refused";
    case HandshakeFailure::Failed:
      break;
  }
  return "failed";
}

}  // namespace

void warn_held(const log::RepeatLimiter::Held& held) {
  if (held.identical)
    TAVO_WARN("{} ... repeated {} times", held.last, held.count);
  else
    TAVO_WARN("{} ... and {} similar entries", held.last, held.count);
}

HandshakeFailureLog::HandshakeFailureLog(util::Clock& clock)
    : clock_(clock), limiter_(kClientLogWindow, kClientLogBurst) {}

void HandshakeFailureLog::warn(HandshakeFailure kind, std::string_view peer,
                               std::string_view reason) {
  const std::string text =
      fmt::format("From incoming connection: {}, handshake error: {}", peer, reason);
  std::optional<log::RepeatLimiter::Held> ended;
  std::lock_guard lock(mutex_);
  const bool write = limiter_.admit(kind_name(kind), text, clock_.now(), ended);
  // The summary of the ended run goes first, so the log reads in order.
  if (ended) warn_held(*ended);
  if (write) TAVO_WARN("{}", text);
}

void HandshakeFailureLog::drain() {
  std::lock_guard lock(mutex_);
  for (const auto& held : limiter_.drain()) warn_held(held);
}

}  // namespace tavo::server
