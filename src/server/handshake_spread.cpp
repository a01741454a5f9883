#include "server/handshake_spread.h"

namespace tavo::server {

std::chrono::milliseconds handshake_limit(std::chrono::milliseconds timeout,
                                          std::uint64_t sequence) {
  constexpr std::uint64_t kSteps = 64;
  // 37 shares no factor with 64: consecutive sessions take every step, scattered.
  const auto step = static_cast<std::int64_t>((sequence * 37) % kSteps);
  return timeout - timeout * step / (4 * static_cast<std::int64_t>(kSteps));
}

}  // namespace tavo::server
