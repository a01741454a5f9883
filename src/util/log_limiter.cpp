/*
 * Counts entries per kind and lets the first burst_ of a window through. A window starts with an
 * entry, not on a fixed grid, and its end is noticed only when admit sees that kind again; drain
 * collects what is still held.
 */
#include "util/log_limiter.h"

namespace tavo::log {

bool RepeatLimiter::admit(std::string_view kind, std::string_view text, TimePoint now,
                          std::optional<Held>& ended) {
  ended.reset();
  auto fresh = [&] {
    Window window{now, 0, {}};
    window.held.kind = kind;
    return window;
  };
  auto it = windows_.find(kind);
  if (it == windows_.end()) {
    it = windows_.emplace(std::string(kind), fresh()).first;
  } else if (now - it->second.start >= window_) {
    // Moved out before fresh() overwrites the window, or the count would be lost.
    if (it->second.held.count > 0) ended = std::move(it->second.held);
    it->second = fresh();
  }
  Window& window = it->second;
  if (window.written < burst_) {
    ++window.written;
    return true;
  }
  Held& held = window.held;
  // last holds only the newest text, so one difference turns identical off for the rest of the
  // window.
  if (held.count > 0 && held.last != text) held.identical = false;
  held.last.assign(text);
  ++held.count;
  return false;
}

std::vector<RepeatLimiter::Held> RepeatLimiter::drain() {
  std::vector<Held> out;
  for (auto& [kind, window] : windows_)
    if (window.held.count > 0) out.push_back(std::move(window.held));
  windows_.clear();
  return out;
}

}  // namespace tavo::log
