/*
 * Plays a HID device through a queue of fixed 64-byte input reports. Raw reports enter it
 * directly, while packets from the test or the responder are first cut into length-prefixed
 * chunks; reading then takes one ready report at a time from the front. Output reports are logged
 * before the responder sees them.
 */
#include "sim/scripted_hid_model.h"

#include <algorithm>

namespace sim {

std::vector<ScriptedHidModel::Report> ScriptedHidModel::packet_reports(
    std::span<const std::uint8_t> packet, std::vector<std::size_t> chunk_sizes) {
  std::vector<Report> reports;
  std::size_t offset = 0;
  std::size_t next_size = 0;
  // The body runs at least once, so an empty packet still yields one report, with length 0.
  do {
    // A 100-byte packet with chunk_sizes {10} becomes chunks of 10, 63 and 27. A listed size of 0
    // gives a report with no payload and is used up, so the loop still moves on.
    const std::size_t wanted = next_size < chunk_sizes.size() ? chunk_sizes[next_size++] : 63;
    // Byte 0 holds the length, which leaves 63 of the 64 bytes for the chunk.
    const std::size_t chunk = std::min({wanted, std::size_t{63}, packet.size() - offset});
    Report report{};
    report[0] = static_cast<std::uint8_t>(chunk);
    std::copy_n(packet.begin() + offset, chunk, report.begin() + 1);
    reports.push_back(report);
    offset += chunk;
  } while (offset < packet.size());
  return reports;
}

void ScriptedHidModel::push_report(std::span<const std::uint8_t> bytes,
                                   std::optional<tavo::util::Clock::TimePoint> ready_at) {
  Report report{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), report.size()), report.begin());
  std::lock_guard lock(mutex_);
  reports_.push_back(Queued{report, ready_at});
}

void ScriptedHidModel::push_packet(std::span<const std::uint8_t> packet,
                                   std::vector<std::size_t> chunk_sizes,
                                   std::optional<tavo::util::Clock::TimePoint> ready_at) {
  const auto reports = packet_reports(packet, std::move(chunk_sizes));
  // Holding the lock across the whole loop keeps another thread's reports from landing between the
  // chunks of this packet.
  std::lock_guard lock(mutex_);
  for (const auto& report : reports) reports_.push_back(Queued{report, ready_at});
}

void ScriptedHidModel::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<ScriptedHidModel::Bytes> ScriptedHidModel::output_reports() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

std::size_t ScriptedHidModel::pending_reports() const {
  std::lock_guard lock(mutex_);
  return reports_.size();
}

void ScriptedHidModel::on_output_report(std::span<const std::uint8_t> report,
                                        tavo::util::Clock::TimePoint) {
  std::lock_guard lock(mutex_);
  outputs_.emplace_back(report.begin(), report.end());
  if (!responder_) return;
  // The responder is called with the mutex held and must not call back into the locking methods;
  // packet_reports is static and takes no lock, so it can be used here.
  for (const auto& packet : responder_(report))
    for (const auto& r : packet_reports(packet)) reports_.push_back(Queued{r, std::nullopt});
}

std::optional<ScriptedHidModel::Report> ScriptedHidModel::next_input_report(
    tavo::util::Clock::TimePoint now) {
  std::lock_guard lock(mutex_);
  if (reports_.empty()) return std::nullopt;
  // Only the front report is looked at, so a later one that is ready waits behind it.
  if (reports_.front().ready_at && *reports_.front().ready_at > now) return std::nullopt;
  Report report = reports_.front().report;
  reports_.pop_front();
  return report;
}

std::optional<tavo::util::Clock::TimePoint> ScriptedHidModel::next_report_at(
    tavo::util::Clock::TimePoint now) const {
  std::lock_guard lock(mutex_);
  if (reports_.empty()) return std::nullopt;
  // A ready time in the past is raised to now, so the result is never earlier than the caller's
  // time.
  return std::max(now, reports_.front().ready_at.value_or(now));
}

}  // namespace sim
