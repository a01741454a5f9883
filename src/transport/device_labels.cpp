/*
 * Keeps the sensor table behind one mutex and hands out copies of what it holds. The labelled
 * operations go through one helper that tries for the lock, refuses a broken table and then runs a
 * small function on the data. Those naming a sensor look it up with an insert-if-missing search,
 * so even a plain read can add an entry. The free functions at the end forward to a single
 * process-wide table.
 */
#include "transport/device_labels.h"

#include <chrono>
#include <random>

#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::transport {

namespace {

constexpr int kLockAttempts = 5;
constexpr std::string_view kMutexFailure = "Failed to get device-number (Mutex failure)";
constexpr std::string_view kCorrupted = "Device-labels data has been corrupted: Poisoned(..)";

// A generator per thread needs no lock, which matters because pauses are drawn while the table's
// mutex is not held.
std::uint32_t thread_random() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

// `entry` refers into the family's vector, where a later append may move the elements, so use it
// only under the lock and before another insertion.
struct Found {
  SensorInfo& entry;
  std::uint32_t device_number;
};

// The entry of `serial` in `family`, appended when new.
Found find_or_add(DeviceLabelTable& table, std::string_view family, std::string_view serial) {
  auto it = table.find(family);
  if (it == table.end()) it = table.emplace(std::string(family), std::vector<SensorInfo>{}).first;
  auto& entries = it->second;
  // Numbers are index plus one: with "A" and "B" listed, "B" gets 2 and a new "C" is appended as
  // 3. Removing or reordering entries would change numbers already given out.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].serial_number == serial) return {entries[i], static_cast<std::uint32_t>(i + 1)};
  }
  entries.push_back(SensorInfo{std::string(serial), std::nullopt, 0});
  return {entries.back(), static_cast<std::uint32_t>(entries.size())};
}

}  // namespace

void SensorFwUpdateInfo::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "SensorFwUpdateInfo")
      .field("started", started)
      .field("completed", completed);
}

void SensorInfo::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "SensorInfo")
      .field("serial_number", serial_number)
      .field("last_fw_update", last_fw_update)
      .field("restart_count", restart_count);
}

DeviceLabels::DeviceLabels(util::Clock& clock, RandomSource random)
    : clock_(clock), random_(random ? std::move(random) : RandomSource(thread_random)) {}

// Dropping 8 bits leaves 24, which a float holds exactly, so the fraction stays below 1. For r =
// 0x80000000 the fraction is 0.5, giving 0.5 * 100 + 10 = 60 ms.
util::Clock::Duration DeviceLabels::pause_for(std::uint32_t r) {
  const float ms = static_cast<float>(r >> 8) * (1.0f / 16777216.0f) * 100.0f + 10.0f;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

template <typename Work>
auto DeviceLabels::with_table(Work&& work)
    -> LabelResult<decltype(work(std::declval<DeviceLabelTable&>()))> {
  std::unique_lock lock(mutex_, std::defer_lock);
  // The fifth failure also sleeps before the loop ends, so a caller that gives up has asked for 50
  // to 545 ms of pauses in total. The random source runs without the lock, so one supplied for a
  // shared table must bear concurrent calls.
  for (int attempt = 0; attempt < kLockAttempts && !lock.owns_lock(); ++attempt) {
    if (lock.try_lock()) break;
    clock_.sleep(pause_for(random_()));
  }
  if (!lock.owns_lock())
    return std::unexpected(protocol::BridgeError::UnknownOrOther(std::string(kMutexFailure)));
  if (broken_) {
    // Released first so that other threads are not held up while the error is logged.
    lock.unlock();
    TAVO_ERROR("{}", kCorrupted);
    return std::unexpected(protocol::BridgeError::UnknownOrOther(std::string(kCorrupted)));
  }
  try {
    return work(table_);
  } catch (...) {
    // The lock is still held here, so the mark is set before another thread can see a half-changed
    // table. Later operations then fail until a reset.
    broken_ = true;
    throw;
  }
}

LabelResult<std::uint32_t> DeviceLabels::get_device_number(std::string_view family,
                                                           std::string_view serial) {
  return with_table(
      [&](DeviceLabelTable& t) { return find_or_add(t, family, serial).device_number; });
}

LabelResult<std::uint32_t> DeviceLabels::restart_count(std::string_view family,
                                                       std::string_view serial) {
  return with_table(
      [&](DeviceLabelTable& t) { return find_or_add(t, family, serial).entry.restart_count; });
}

LabelResult<std::uint32_t> DeviceLabels::increment_restart_count(std::string_view family,
                                                                 std::string_view serial) {
  return with_table([&](DeviceLabelTable& t) {
    auto& count = find_or_add(t, family, serial).entry.restart_count;
    // Stays at the maximum instead of wrapping round to 0.
    if (count != UINT32_MAX) ++count;
    return count;
  });
}

LabelResult<SensorFwUpdateInfo> DeviceLabels::firmware_update_started(std::string_view family,
                                                                      std::string_view serial) {
  return with_table([&](DeviceLabelTable& t) {
    auto& entry = find_or_add(t, family, serial).entry;
    const device_sync::Instant now = clock_.now();
    // Replaces the whole record, so the times of an earlier update are lost.
    entry.last_fw_update = SensorFwUpdateInfo{.started = now, .completed = std::nullopt};
    return *entry.last_fw_update;
  });
}

LabelResult<SensorFwUpdateInfo> DeviceLabels::firmware_update_completed(std::string_view family,
                                                                        std::string_view serial) {
  return with_table([&](DeviceLabelTable& t) {
    auto& entry = find_or_add(t, family, serial).entry;
    const device_sync::Instant now = clock_.now();
    // The stored record and the answer can differ: started at 100 and completed at 160, the table
    // keeps {100, 160} while the caller gets {160, 160}.
    if (entry.last_fw_update)
      entry.last_fw_update->completed = now;
    else
      entry.last_fw_update = SensorFwUpdateInfo{.started = now, .completed = now};
    return SensorFwUpdateInfo{.started = now, .completed = now};
  });
}

LabelResult<std::optional<SensorFwUpdateInfo>> DeviceLabels::firmware_update_info(
    std::string_view family, std::string_view serial) {
  return with_table(
      [&](DeviceLabelTable& t) { return find_or_add(t, family, serial).entry.last_fw_update; });
}

LabelResult<DeviceLabelTable> DeviceLabels::labels() {
  return with_table([](DeviceLabelTable& t) { return t; });
}

// Waits for the mutex instead of giving up after five tries, so the calling thread must not
// already hold it through hold_for_tests.
void DeviceLabels::reset() {
  std::lock_guard lock(mutex_);
  table_.clear();
  broken_ = false;
}

// A std::mutex must not be tried again by its owner, so operations meant to fail against this lock
// have to run on another thread.
std::unique_lock<std::mutex> DeviceLabels::hold_for_tests() { return std::unique_lock(mutex_); }

void DeviceLabels::mark_broken_for_tests() {
  std::lock_guard lock(mutex_);
  broken_ = true;
}

namespace device_labels {

DeviceLabels& table() {
  // Built by whichever thread calls first; the language makes other callers wait until it is
  // ready.
  static DeviceLabels labels(util::steady_clock());
  return labels;
}

LabelResult<std::uint32_t> get_device_number(std::string_view family, std::string_view serial) {
  return table().get_device_number(family, serial);
}
LabelResult<std::uint32_t> restart_count(std::string_view family, std::string_view serial) {
  return table().restart_count(family, serial);
}
LabelResult<std::uint32_t> increment_restart_count(std::string_view family,
                                                   std::string_view serial) {
  return table().increment_restart_count(family, serial);
}
LabelResult<SensorFwUpdateInfo> firmware_update_started(std::string_view family,
                                                        std::string_view serial) {
  return table().firmware_update_started(family, serial);
}
LabelResult<SensorFwUpdateInfo> firmware_update_completed(std::string_view family,
                                                          std::string_view serial) {
  return table().firmware_update_completed(family, serial);
}
LabelResult<std::optional<SensorFwUpdateInfo>> firmware_update_info(std::string_view family,
                                                                    std::string_view serial) {
  return table().firmware_update_info(family, serial);
}
LabelResult<DeviceLabelTable> labels() { return table().labels(); }

void reset_for_tests() { table().reset(); }

}  // namespace device_labels

}  // namespace tavo::transport
