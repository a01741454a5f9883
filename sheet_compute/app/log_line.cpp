/*
 * Builds the time stamp from calendar arithmetic and fixed English names, so no locale takes part,
 * and writes each finished line under the writer's lock.
 */
#include "app/log_line.h"

#include <fmt/format.h>

namespace sheet::app {

namespace {

constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string LogTimestamp(std::chrono::system_clock::time_point now, int minutes) {
  using namespace std::chrono;
  // Rounding down instead of toward zero keeps times before 1970 in their own second and day, so t
  // - day is never negative.
  const auto t = floor<seconds>(now) + std::chrono::minutes(minutes);
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const weekday wd{day};
  const hh_mm_ss<seconds> hms{t - day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

void LogWriter::Write(std::string_view message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The clock is read inside the lock, so stamps are taken in the order the lines appear.
  out_ << "VRELDEBUG, " << LogTimestamp(clock_(), 0) << ": " << message << '\n';
  out_.flush();
}

}  // namespace sheet::app
