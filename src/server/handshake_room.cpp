/*
 * Works out how many slots are missing, then takes them from the handshakes that have waited
 * longest for their peers. It changes nothing itself: the caller acts on the returned indices,
 * which hold only for the span it passed in.
 */
#include "server/handshake_room.h"

#include <algorithm>

namespace tavo::server {

SlotDecision handshakes_to_give_way(std::span<const RunningHandshake> running, std::size_t slots,
                                    std::size_t ready_waiting, util::Clock::TimePoint now,
                                    util::Clock::Duration turn_grace) {
  SlotDecision decision;
  // More handshakes may run than there are slots; the unsigned difference would then wrap.
  const std::size_t free_slots = slots > running.size() ? slots - running.size() : 0;
  const auto leaving = static_cast<std::size_t>(std::count_if(
      running.begin(), running.end(), [](const RunningHandshake& h) { return h.giving_way; }));
  // Past this check at least one slot is needed, so the countdown below starts at one or more and
  // cannot wrap.
  if (ready_waiting <= free_slots + leaving) return decision;
  std::size_t needed = ready_waiting - free_slots - leaving;

  std::vector<std::size_t> awaiting;
  for (std::size_t i = 0; i < running.size(); ++i)
    if (!running[i].giving_way && running[i].awaiting_peer_since) awaiting.push_back(i);
  std::stable_sort(awaiting.begin(), awaiting.end(), [&](std::size_t a, std::size_t b) {
    return *running[a].awaiting_peer_since < *running[b].awaiting_peer_since;
  });
  for (const std::size_t i : awaiting) {
    const auto since = *running[i].awaiting_peer_since;
    // The list is sorted by start of wait, so all that follow are within the grace too.
    if (now - since < turn_grace) {
      decision.look_again_at = since + turn_grace;  // the longest wait not yet at the grace
      return decision;
    }
    decision.give_way.push_back(i);
    if (--needed == 0) return decision;
  }
  // Handshakes still at work may soon wait for their peers.
  if (awaiting.size() + leaving < running.size()) decision.look_again_at = now + turn_grace / 4;
  return decision;
}

}  // namespace tavo::server
