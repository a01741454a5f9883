// Which handshake gives its slot up when connections with a whole ClientHello
// wait for one: a pure decision over what the server thread knows, so that it
// is tested by tables.
//
// A slot is held by a session from its ClientHello to the end of its WebSocket
// handshake. A real client answers each flight of the server within a few
// milliseconds; a peer that has waited for longer than the turn grace with the
// server's flight in hand may be one that never answers, and it gives way to a
// waiting connection instead of holding the slot until its stall time-out
// (peers that stall and are renewed as soon as they are closed would otherwise
// queue every newcomer behind them).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "util/clock.h"

namespace tavo::server {

// A handshake that holds a slot, as the server thread sees it.
struct RunningHandshake {
  // Since when it waits for its peer with all of its own bytes sent; none while
  // it works or writes.
  std::optional<util::Clock::TimePoint> awaiting_peer_since;
  // Already asked to give its slot up (its end is on the way).
  bool giving_way = false;
};

struct SlotDecision {
  // Indices into the running handshakes of those to cut short, longest wait first.
  std::vector<std::size_t> give_way;
  // When to look again while the waiting connections need more slots: when
  // the longest wait short of the turn grace reaches it, else, while some
  // handshakes are at work, after a quarter of the grace.
  std::optional<util::Clock::TimePoint> look_again_at;
};

// The handshakes to cut short so that `ready_waiting` connections waiting for
// a slot get one: as many as they need beyond the free slots (of `slots`) and
// the handshakes already giving way, taken from those that have waited for
// their peer at least `turn_grace`, the longest wait first.
SlotDecision handshakes_to_give_way(std::span<const RunningHandshake> running, std::size_t slots,
                                    std::size_t ready_waiting, util::Clock::TimePoint now,
                                    util::Clock::Duration turn_grace);

}  // namespace tavo::server
