/*
 * Compares the held places with the cap, and looks at how long peers have been silent only when
 * the newcomers must wait. That look yields the holders to ask now and the time until the next one
 * counts as stalled. It keeps no state and asks nobody itself; the indexes returned refer to
 * `holders` as passed.
 */
#include "server/client_places.h"

#include <algorithm>

namespace tavo::server {

PlaceChoice choose_places(std::span<const PlaceHolder> holders, std::size_t places,
                          std::size_t newcomers, util::Clock::TimePoint now) {
  PlaceChoice choice;
  if (holders.size() < places) {
    choice.verdict = PlaceChoice::Verdict::Room;
    return choice;
  }
  // Also true of an empty span, so zero places give Full.
  if (std::all_of(holders.begin(), holders.end(), [](const auto& h) { return h.served; })) {
    choice.verdict = PlaceChoice::Verdict::Full;
    return choice;
  }
  choice.verdict = PlaceChoice::Verdict::Wait;
  const auto asked = static_cast<std::size_t>(
      std::count_if(holders.begin(), holders.end(), [](const auto& h) { return h.giving_up; }));
  std::vector<std::size_t> stalled;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const auto& holder = holders[i];
    if (holder.served || holder.giving_up || !holder.peer_silent_since) continue;
    const auto silent = now - *holder.peer_silent_since;
    if (silent >= kPeerStalledAfter) {
      stalled.push_back(i);
    } else {
      // Silences of 500 ms and 1500 ms leave 1500 ms and 500 ms; the smaller, 500 ms, is kept.
      const auto in = kPeerStalledAfter - silent;
      choice.stalled_in = choice.stalled_in ? std::min(*choice.stalled_in, in) : in;
    }
  }
  // Compared first because the unsigned difference would wrap when more were asked than newcomers
  // wait.
  const std::size_t wanted = newcomers > asked ? newcomers - asked : 0;
  const std::size_t take = std::min(wanted, stalled.size());
  std::partial_sort(stalled.begin(), stalled.begin() + static_cast<std::ptrdiff_t>(take),
                    stalled.end(), [&](std::size_t a, std::size_t b) {
                      return *holders[a].peer_silent_since < *holders[b].peer_silent_since;
                    });
  choice.give_up.assign(stalled.begin(), stalled.begin() + static_cast<std::ptrdiff_t>(take));
  return choice;
}

}  // namespace tavo::server
