// Keeps one source's repeated log entries (one client's, say) from flooding the
// log. Entries come in kinds; per kind, the first `burst` entries of a window
// are written and later ones in the same window are only counted. Once the
// window is over (the next entry of that kind comes, or the source goes and
// calls `drain`), the counted entries come back as one `Held` record, for one
// summary line in their place.
// Not thread-safe: one per source, used under its owner's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::log {

class RepeatLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // Entries of one kind that were not written.
  struct Held {
    std::string kind;
    std::string last;  // the text of the last of them
    std::size_t count = 0;
    bool identical = true;  // all of them had the same text
  };

  RepeatLimiter(Duration window, std::size_t burst) : window_(window), burst_(burst) {}

  // Whether the entry `text` of `kind` is written now. When the kind's previous
  // window ended with entries held back, `ended` receives them (to be
  // summarised before this entry); otherwise it is left empty.
  bool admit(std::string_view kind, std::string_view text, TimePoint now,
             std::optional<Held>& ended);

  // Every kind's held entries, in kind order; the limiter is empty afterwards.
  std::vector<Held> drain();

 private:
  struct Window {
    TimePoint start;
    std::size_t written = 0;
    Held held;
  };

  Duration window_;
  std::size_t burst_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace tavo::log
