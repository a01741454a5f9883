// A HID device model driven by the test: it hands over the input reports that
// were queued (raw, or a packet cut into length-prefixed chunks), each ready
// from a given time on, and answers output reports through a responder.
// Safe to use from the test thread while a transport reads on another.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/device_model.h"

namespace sim {

class ScriptedHidModel final : public HidDeviceModel {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Report = std::array<std::uint8_t, 64>;
  // Packets to send in answer to one output report.
  using Responder = std::function<std::vector<Bytes>(std::span<const std::uint8_t> report)>;

  // Queues one input report: `bytes` padded with zeros to 64 (at most 64 used).
  void push_report(std::span<const std::uint8_t> bytes,
                   std::optional<tavo::util::Clock::TimePoint> ready_at = std::nullopt);
  // Queues `packet` as reports whose first byte is the chunk length and then
  // the chunk: chunks of `chunk_sizes` first, then of 63 bytes.
  void push_packet(std::span<const std::uint8_t> packet, std::vector<std::size_t> chunk_sizes = {},
                   std::optional<tavo::util::Clock::TimePoint> ready_at = std::nullopt);
  void set_responder(Responder responder);

  // The output reports received, in order.
  std::vector<Bytes> output_reports() const;
  std::size_t pending_reports() const;

  void on_output_report(std::span<const std::uint8_t> report,
                        tavo::util::Clock::TimePoint now) override;
  std::optional<Report> next_input_report(tavo::util::Clock::TimePoint now) override;
  std::optional<tavo::util::Clock::TimePoint> next_report_at(
      tavo::util::Clock::TimePoint now) const override;

  // The reports that carry `packet` (as push_packet cuts it).
  static std::vector<Report> packet_reports(std::span<const std::uint8_t> packet,
                                            std::vector<std::size_t> chunk_sizes = {});

 private:
  struct Queued {
    Report report;
    std::optional<tavo::util::Clock::TimePoint> ready_at;
  };
  mutable std::mutex mutex_;
  std::deque<Queued> reports_;
  std::vector<Bytes> outputs_;
  Responder responder_;
};

}  // namespace sim
