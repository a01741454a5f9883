/*
 * Turns a system time into local calendar fields once and formats them as log, RFC 3339 or
 * file-name texts, or as a day number.
 */
#include "app/local_time.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace tavo::app {

namespace {

struct LocalParts {
  std::tm tm{};
  int millis = 0;
};

LocalParts to_local(SystemTime time) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the milliseconds in 0 to 999 before 1970 too: -1 ms
  // becomes second -1 and 999 ms.
  const auto secs = floor<seconds>(time);
  LocalParts parts;
  parts.millis = static_cast<int>(duration_cast<milliseconds>(time - secs).count());
  const std::time_t t = system_clock::to_time_t(secs);
  localtime_r(&t, &parts.tm);
  return parts;
}

// The sign is split off first so that hours and minutes are both taken from a positive number:
// -12600 seconds gives 3 and 30, thus "-03:30".
std::string offset_text(const std::tm& tm) {
  const long offset = tm.tm_gmtoff;
  const long magnitude = std::labs(offset);
  return fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                     (magnitude % 3600) / 60);
}

}  // namespace

std::string log_time_text(SystemTime time) {
  const auto p = to_local(time);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}", p.tm.tm_year + 1900,
                     p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                     p.millis, offset_text(p.tm));
}

std::string rfc3339_local(SystemTime time) {
  const auto p = to_local(time);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", p.tm.tm_year + 1900,
                     p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                     p.millis, offset_text(p.tm));
}

// Resolution is one second, so two times within the same second give the same stamp.
std::string file_stamp(SystemTime time) {
  const auto p = to_local(time);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

std::string compact_stamp(SystemTime time) {
  const auto p = to_local(time);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

// The local date is counted as if it were a UTC date, so neighbouring dates differ by exactly 1
// even when a clock change makes the day 23 or 25 hours long.
long local_day(SystemTime time) {
  using namespace std::chrono;
  const auto p = to_local(time);
  const year_month_day ymd{year{p.tm.tm_year + 1900}, month{static_cast<unsigned>(p.tm.tm_mon + 1)},
                           day{static_cast<unsigned>(p.tm.tm_mday)}};
  return static_cast<long>(sys_days{ymd}.time_since_epoch().count());
}

}  // namespace tavo::app
