// How long each session's handshake may take. Peers that stall inside their
// handshakes in a burst would otherwise all reach the time-out together; a
// hostile peer that opens a new connection for each one closed would then
// come back in one wave, and the server's first flights for the whole wave
// (a signature each) would keep a newcomer waiting behind them.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavo::server {

// The limit for the session started `sequence`-th: `timeout` less up to a
// quarter of it, in 64 steps that consecutive sessions take in a scattered
// order (the first one gets the whole time-out).
std::chrono::milliseconds handshake_limit(std::chrono::milliseconds timeout,
                                          std::uint64_t sequence);

}  // namespace tavo::server
