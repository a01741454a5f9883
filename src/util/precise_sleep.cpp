/*
 * Sleeps by turning a duration into an absolute monotonic deadline and waiting for that point; the
 * chrono overload splits its count and takes the same path. The conversion to 100-ns units stands
 * apart: the sleeps do not use it.
 */
#include "util/precise_sleep.h"

#include <cerrno>
#include <ctime>
#include <limits>

namespace tavo::util {

std::optional<std::int64_t> due_time_100ns(SleepDuration duration) {
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Tested by division before multiplying, so the product cannot wrap; 922,337,203,685 seconds is
  // the largest value that passes.
  if (duration.seconds > kMax / kTicksPerSecond) return std::nullopt;
  const std::uint64_t whole = duration.seconds * kTicksPerSecond;
  // Rounds down: 99 ns gives 0 units.
  const std::uint64_t part = duration.nanoseconds / 100;
  if (whole > kMax - part) return std::nullopt;
  return static_cast<std::int64_t>(whole + part);
}

namespace {

// Absolute deadline on the monotonic clock; saturates instead of wrapping.
timespec deadline_after(SleepDuration duration) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  constexpr auto kMaxSeconds = std::numeric_limits<time_t>::max();
  timespec due = now;
  const std::uint64_t extra_seconds = duration.seconds + duration.nanoseconds / 1'000'000'000u;
  const long extra_nanos = static_cast<long>(duration.nanoseconds % 1'000'000'000u);
  // Keeps one second spare for the carry below, so that incrementing tv_sec cannot overflow.
  if (extra_seconds > static_cast<std::uint64_t>(kMaxSeconds - now.tv_sec) - 1) {
    due.tv_sec = kMaxSeconds;
    due.tv_nsec = 999'999'999;
    return due;
  }
  due.tv_sec += static_cast<time_t>(extra_seconds);
  due.tv_nsec += extra_nanos;
  // Both parts are below one second, so one carry is enough: 700,000,000 + 600,000,000 ns becomes
  // 1 s and 300,000,000 ns.
  if (due.tv_nsec >= 1'000'000'000) {
    due.tv_nsec -= 1'000'000'000;
    ++due.tv_sec;
  }
  return due;
}

}  // namespace

void precise_sleep(SleepDuration duration) {
  if (duration.seconds == 0 && duration.nanoseconds == 0) return;
  const timespec due = deadline_after(duration);
  // An absolute deadline makes restarts after a signal exact.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
  }
}

void precise_sleep(std::chrono::nanoseconds duration) {
  // Returns before the cast below, which would turn a negative count into a huge unsigned one.
  if (duration.count() <= 0) return;
  const auto count = static_cast<std::uint64_t>(duration.count());
  precise_sleep(
      SleepDuration{count / 1'000'000'000u, static_cast<std::uint32_t>(count % 1'000'000'000u)});
}

}  // namespace tavo::util
