// Who gets a client place once every place is held. A session holds its place
// from the start of its handshake until its thread ends; a served client never
// gives it up. A handshake whose peer has been silent for kPeerStalledAfter,
// counted from the last bytes it sent (or from the server's own flight, when
// that went out later), is taken for stalled, and gives its place to a
// newcomer that waits; a handshake whose peer keeps answering never does. A
// place given up is free only once its session has ended, so the sessions
// never outnumber the places.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "util/clock.h"

namespace tavo::server {

// A client on this machine answers each flight of the server within this; a
// peer silent longer is taken for stalled while a newcomer waits for its place.
inline constexpr util::Clock::Duration kPeerStalledAfter = std::chrono::seconds(2);

// One session as the choice sees it.
struct PlaceHolder {
  // Its handshake succeeded: a served client's place.
  bool served = false;
  // Since when its handshake has waited for its peer's next bytes; none while
  // it computes, or once it is over.
  std::optional<util::Clock::TimePoint> peer_silent_since;
  // Already asked to give its place up for a newcomer.
  bool giving_up = false;
};

struct PlaceChoice {
  // Room: a place is free now. Wait: none is, but a handshake holds one and
  // may still give it up or fail. Full: every place is a served client's.
  enum class Verdict { Room, Wait, Full };
  Verdict verdict = Verdict::Wait;
  // Holders (indexes) to ask now to give their places up, the longest silent
  // first: as many as the newcomers lack, beyond those already asked.
  std::vector<std::size_t> give_up;
  // When a holder not yet silent long enough will be; none when no holder is
  // silent at all.
  std::optional<util::Clock::Duration> stalled_in;
};

// The choice for `newcomers` ready connections (at least one) among `holders`
// under `places`, at `now`.
PlaceChoice choose_places(std::span<const PlaceHolder> holders, std::size_t places,
                          std::size_t newcomers, util::Clock::TimePoint now);

}  // namespace tavo::server
